/*
 * Holds a fixed table of encoded messages with the bytes expected after a parse and a write. A
 * test walks the table, creates the message named in each row, decodes the hex input, parses it
 * and compares the hex of what is written with the expected text. The table is built on the first
 * call and is constant afterwards, so tests share it without depending on each other's order.
 */
#pragma once
// Byte fixtures taken from the examples of the message tables: an input, and what each
// family writes back after parsing it. `twinOut` is empty where both families agree.

#include <vector>

namespace schema_data {

// One row, filled by position, so the order of the members must match the initialisers below. Byte
// strings are compared as text and therefore have to use the form hex() produces: upper-case pairs
// separated by single spaces.
struct GoldenCase {
  const char* message;
  const char* in;
  const char* generatedOut;
  // A reader of this member has to fall back to generatedOut when it is empty.
  const char* twinOut;  // "" = same as generatedOut
  const char* what;
};

// Being inline, the function has one table for the whole program even when several test files
// include the header.
inline const std::vector<GoldenCase>& goldenCases() {
  // Known fields are expected first and unknown ones after them. In the packed input 12 03 01 09
  // 03 the elements are 1, 9 and 3; 9 is not declared, so the output is 10 01 10 03 10 09, with 9
  // moved to the end. In 30 89 80 80 80 10 the value is 2^32 + 9, which the twin shortens to 30
  // 09.
  static const std::vector<GoldenCase> cases = {
      {"StreamRequest", "10 01 1A 02 2F 61 22 02 2F 62 28 05 38 01", "10 01 1A 02 2F 61 22 02 2F 62 28 05 38 01", "",
       "the family's example"},
      {"StreamRequest", "08 11 10 01", "08 11 10 01", "", "message_type written when set"},
      {"StreamRequest", "30 07 52 01 41", "52 01 41 30 07", "", "undeclared field 6 after the known fields"},
      {"StreamRequest", "60 01 30 07", "60 01 30 07", "30 07 60 01",
       "unknown fields: arrival order, or grouped by number in the twin"},
      {"StreamRequest", "10 80 80 80 80 10", "10 00", "", "int32 keeps the low 32 bits"},
      {"StreamRequest", "90 80 80 80 10 05", "10 05", "", "a five-byte tag counts with its low 32 bits"},
      {"StreamResponse", "30 09", "30 09", "", "undeclared State value kept as unknown"},
      {"StreamResponse", "30 00", "30 00", "", "0 is no State"},
      {"StreamResponse", "30 89 80 80 80 10", "30 89 80 80 80 10", "30 09",
       "rejected enum: whole varint, or its low 32 bits in the twin"},
      {"StreamResponse", "10 01 30 01 40 80 80 04", "10 01 30 01 40 80 80 04", "", "copy-from-the-phone answer"},
      {"CheckPermissionResponse", "12 03 01 09 03", "10 01 10 03 10 09", "", "packed input written unpacked"},
      {"CheckPermissionResponse", "10 03 12 02 04 07 1A 05 61 62 63 64 65",
       "10 03 10 04 1A 05 61 62 63 64 65 10 07", "", "mixed packed and unpacked input"},
      {"ConnectAgreementReport", "10 05 18 00", "10 01 18 00", "", "bool from varint 5"},
      {"PackageCheckResponse", "10 02", "10 01", "", "bool from varint 2"},
      {"GetUserInfoResponse", "10 00", "10 00", "", "is_device_owner false"},
      {"UninstallApkReport", "08 21", "08 21", "", "field 1 is not message_type here"},
      {"ABUpdateProcessReport", "20 02 18 04", "18 04 20 02", "", "field 3 written before field 4"},
      {"InstallApkReport", "18 D4 FD FF FF FF FF FF FF FF 01", "18 D4 FD FF FF FF FF FF FF FF 01", "",
       "undeclared InstallAPKResult -300"},
      {"GetIMEIResponse", "10 09", "10 09", "", "undeclared State"},
      {"GetIMEIResponse", "22 00", "22 00", "", "empty MessageError present"},
      {"CheckSinglePermissionGroupRequest", "10 07", "10 07", "", "undeclared PERMISSION_GROUP"},
      {"IgnoreUpdateResponse", "12 00 12 01 61 12 01 61", "12 00 12 01 61 12 01 61", "", "empty and duplicate texts"},
      {"GetAllApkResponse", "12 00", "12 00", "", "empty APKInfo element"},
      {"GetPackageInfoResponse", "12 02 08 29 12 02 08 2A", "12 02 08 2A", "", "second record merges"},
      {"ApkUpdateReport", "18 04", "18 04", "", "undeclared ApkOperation"},
      {"DeleteFileResponse", "08 2F 10 02 1A 01 61 1A 01 62", "08 2F 10 02 1A 01 61 1A 01 62", "", "fail paths"},
      {"DeleteFileResponse", "1A 00", "1A 00", "", "one empty fail path"},
      {"FileContentResponse", "18 09", "18 09", "", "undeclared FileContentStatusCode"},
      {"ConnectAuthResponse", "10 02", "10 01", "", "result true from varint 2"},
      {"SystemPropertyResponse", "12 01 61 1A 01 62 12 01 63", "12 01 61 12 01 63 1A 01 62", "",
       "interleaved lists keep their own order"},
      {"PathRequest", "32 03 02 00 1F", "30 02 30 1F 30 00", "", "packed module types, 0 rejected"},
      {"GroupInfo", "0A 00", "0A 00", "", "field 1 with the wrong wire type"},
      {"LogReport", "12 01 61 1A 01 62", "1A 01 62 12 01 61", "", "no field 2 in LogReport"},
      {"NotifyRestoreProcess", "18 FF FF FF FF FF FF FF FF FF 01", "18 FF FF FF FF FF FF FF FF FF 01", "",
       "MODULE_NULL takes ten bytes"},
      {"BackupServiceStateReport", "10 08", "10 08", "", "undeclared BackupServiceState"},
      {"SdcardInfo", "20 80 80 80 80 20", "20 80 80 80 80 20", "", "int64 above 2^32"},
      {"FileInfoReponse", "12 04 12 02 61 62 18 00", "12 04 12 02 61 62 18 00", "", "one file entry and state 0"},
  };
  // The reference stays valid until the program ends, so callers may loop over it without copying.
  return cases;
}

}  // namespace schema_data
