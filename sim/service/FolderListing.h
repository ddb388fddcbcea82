#pragma once
// A folder's own entries as the phone's file service lists them: the folder is read once, then
// each entry costs one statx relative to the open folder (spread over a few threads for a
// large folder, as a phone's several cores would), and the records come out in name order,
// every field filled. The answer's records are written straight in their wire form, with no
// message object (and no allocation) per entry.

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Protocpp/tavikdesk.pb.h"
#include "sim/PhoneContext.h"

namespace sim::service {

// Names of an open folder's entries, in the folder's own order; links that lead outside the
// storage are left out.
std::vector<std::string> entryNames(DIR* dir, const PhoneContext& phone, const std::string& phonePath);

class FolderListing {
 public:
  // Reads the folder at `host` (phone path `phonePath`); no entries when it cannot be opened.
  static FolderListing read(const PhoneContext& phone, const std::filesystem::path& host,
                            const std::string& phonePath);

  size_t size() const { return order_.size(); }

  // The entries as the `file_infos` fields (2) of a FileInfoReponse, byte for byte what the
  // message's own serialiser writes for the same records: encode() writes encodedSize() bytes
  // and returns the end.
  size_t encodedSize() const { return encodedSize_; }
  uint8_t* encode(uint8_t* out) const;

  // The same entries as records.
  void appendTo(google::protobuf::RepeatedPtrField<message::FileInfo>& out) const;

  // One entry's fields, as its record carries them.
  struct Status {
    bool directory;
    bool writable;
    int64_t modifiedMs;
    int64_t size;
  };

 private:
  size_t nameLength(uint32_t i) const;
  size_t entrySize(uint32_t i) const;

  std::string prefix_;              // "folder/": each entry's path is the prefix and its name
  std::string names_;               // every name, each followed by a NUL
  std::vector<uint32_t> offsets_;   // where each name begins in names_ (readdir order)
  std::vector<uint32_t> order_;     // entry indexes in name order
  std::vector<Status> status_;      // by entry index
  size_t encodedSize_ = 0;
};

}  // namespace sim::service
