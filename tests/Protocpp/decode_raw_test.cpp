// An independent reading of the wire bytes: `protoc --decode_raw` parses messages written
// by both families and shows the expected field numbers and values.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Protocpp/tavikdesk.pb.h"
#include "Protocpp/tavikdesk.vlt.h"

namespace {

// The helper puts the bytes in a temporary file, runs protoc on it through the shell and returns
// the printed text, which the tests compare exactly. Since protoc gets no schema, it shows bare
// field numbers and raw values, and its error output is captured too, so a failed run appears in
// the mismatch.
std::string decodeRaw(const std::string& bytes) {
  char path[] = "/tmp/tavik_decode_rawXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  {
    // The inner block closes the stream, and so flushes it, before protoc opens the file;
    // otherwise protoc could read it empty or short.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  close(fd);
  const std::string command = std::string("'") + TAVIK_PROTOC + "' --decode_raw < '" + path + "' 2>&1";
  std::string output;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  return output;
}

}  // namespace

TEST(DecodeRaw, TwinStreamRequest) {
  VLTStreamRequest m;
  m.setMessageType(17);
  m.setType(1);
  m.setSrc("/sdcard/a");
  m.setTaskid(5);
  // A bool travels as a varint, so true is printed as 1.
  m.setIsEncrypt(true);
  m.setEncryptBlockSize(65536);
  EXPECT_EQ(decodeRaw(m.data()),
            "1: 17\n"
            "2: 1\n"
            "3: \"/sdcard/a\"\n"
            "5: 5\n"
            "7: 1\n"
            "9: 65536\n");
}

TEST(DecodeRaw, GeneratedNestedAndNegative) {
  message::GetIMEIResponse m;
  m.set_state(message::FAILED);
  m.set_device_id("x");
  // This enum value is -1. It is sign-extended to 64 bits on the wire, so it prints unsigned as
  // 2^64 - 1.
  m.mutable_error()->set_error_code(message::BACKUP_MSG_ERROR_PARAMETER);
  EXPECT_EQ(decodeRaw(m.SerializeAsString()),
            "2: 2\n"
            "3: \"x\"\n"
            "4 {\n"
            "  2: 18446744073709551615\n"
            "}\n");
}

TEST(DecodeRaw, TwinListsNestedAndUnknownFields) {
  // 0x60 is 12 << 3 with wire type 0, followed by the varint 7. The field must survive parsing and
  // be written after the known ones.
  auto m = VLTFileInfoReponse::parseFromData(std::string("\x60\x07", 2));  // undeclared field 12
  ASSERT_NE(m, nullptr);
  auto entry = VLTFileInfo::message();
  entry->setFileName("a.txt");
  // False is still written because it was set explicitly, as is the zero state below.
  entry->setDirectory(false);
  entry->setSize(4096);
  m->fileInfosArray().add(entry);
  m->setState(0);
  EXPECT_EQ(decodeRaw(m->data()),
            "2 {\n"
            "  2: \"a.txt\"\n"
            "  3: 0\n"
            "  7: 4096\n"
            "}\n"
            "3: 0\n"
            "12: 7\n");

  VLTCheckPermissionResponse permissions;
  // Unpacked, each number has its own tag: 10 05 10 06. Packed would be 12 02 05 06, a single
  // entry.
  permissions.ungrantedPermissionGroupsArray().add(VLTPERMISSION_GROUP_PermissionSms);
  permissions.ungrantedPermissionGroupsArray().add(VLTPERMISSION_GROUP_PermissionLocation);
  EXPECT_EQ(decodeRaw(permissions.data()), "2: 5\n2: 6\n") << "repeated numbers are not packed";
}
