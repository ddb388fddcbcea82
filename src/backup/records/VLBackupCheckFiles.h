#pragma once
// The check folder of a finished backup: copies of its description files and task lists in
// "check", and "check/check.dat" with one "name=sha256" line per copy that equals its
// source, joined by CR LF without a final line end.

#include <string>
#include <utility>
#include <vector>

class VLBackupCheckFiles {
 public:
  VLBackupCheckFiles() = delete;

  // Copies each named file of the record folder into "check" ("wechat.xml" comes from
  // "wechatTar/wechat.xml"), keeps the copies that match their source and writes
  // "check.dat". Returns the names written into "check.dat", in order.
  static std::vector<std::string> writeNeedResaveIniAndXmlListToCheckDir(const std::string& recordDir,
                                                                        const std::vector<std::string>& names);
  // Pairs of (source, copy): the pairs whose digests agree, then "check.dat" from them.
  static std::vector<std::string> compareFileSha256(const std::string& recordDir,
                                                    const std::vector<std::pair<std::string, std::string>>& copies);
  // Writes "check/check.dat" from the files (their names and digests); false on failure.
  static bool saveFileSha256ToCheckDat(const std::string& recordDir, const std::vector<std::string>& files);
  // The text of "check.dat" for (name, digest) pairs.
  static std::string checkDatText(const std::vector<std::pair<std::string, std::string>>& entries);
};
