#pragma once
// The scratch folder of a run and the files in it: a restore's decrypted copies of a record's
// protected files while they go to the phone, and a backup's plain copies (with a password)
// until they are encrypted into the record. The folder is the run's own, made private
// (mkdtemp, this user's alone) in the plan's cache folder or the system's temporary folder,
// never inside the record, and named in the run's mark before anything is written into it: a
// run killed meanwhile leaves nothing the next start does not remove. Failures are logged
// (media category) and reported only by the nothing the folder operations give.

#include <optional>
#include <string>

class VLScratchFolder {
 public:
  // `base`: the folder it is made in ("": the system's temporary folder); `prefix`: the start of
  // its name ("tavik-restore-").
  VLScratchFolder(std::string base, std::string prefix);
  ~VLScratchFolder();
  VLScratchFolder(const VLScratchFolder&) = delete;
  VLScratchFolder& operator=(const VLScratchFolder&) = delete;

  // The scratch folder's path, made when there is none yet; asked again, the same path, its
  // content left alone. Nothing when it cannot be made ("creat temp directory error: ...").
  std::optional<std::string> creatTempDirectory();
  // Removes the scratch folder with everything in it; "remove temporary directory error: ..."
  // when it cannot, also when there is none to remove.
  void deleteTempDirectory();
  // The folder's path while it lasts; "" before it is made and after it is removed.
  const std::string& path() const { return path_; }

  // The sub-folder `dir` below `base`, made with any missing parents when nothing is there yet;
  // nothing when it cannot be made ("creat temp directory error: ...").
  static std::optional<std::string> createWechatTempDirectory(const std::string& base, const std::string& dir);
  // An empty file named `name` in the folder (an existing file is emptied), made for a
  // decryption to write into: its path, or nothing when there is no folder. Whether the file could
  // be made is not tested here: the decryption that opens it finds out.
  static std::optional<std::string> creatOutputFile(const std::optional<std::string>& folder, const std::string& name);
  // Removes the file or folder at the path when there is one (a link itself, never what it
  // points at); "remove temporary file error: ..." when it cannot. Nothing there: nothing done.
  static void deleteTempFile(const std::string& path);

 private:
  std::string base_;
  std::string prefix_;
  std::string path_;
};
