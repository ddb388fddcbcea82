// Behaviour of the generated message classes of namespace `message`.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <mutex>

#include "Protocpp/MessagePresence.h"
#include "Protocpp/tavikdesk.pb.h"
#include "support/Golden.h"
#include "support/SchemaData.h"

namespace pb = google::protobuf;
using schema_data::hex;
using schema_data::unhex;

namespace {

// Builds an empty message from its name alone: the file descriptor is reached through
// StreamRequest, and the generated factory's prototype for the type is asked for a new heap
// object, which the caller owns. An unknown name gives nullptr, so callers must test the result.
std::unique_ptr<pb::Message> newMessage(const std::string& name) {
  // The lookup takes the simple name, such as "StreamRequest", without the package prefix.
  const auto* d = message::StreamRequest::descriptor()->file()->FindMessageTypeByName(name);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Collects what the protobuf library logs while it lives.
class LogCapture {
 public:
  // Swaps the library's process-wide log handler and remembers the old one. The captured lines are
  // static and shared by all instances, so leftovers of an earlier capture are dropped first.
  LogCapture() {
    lines().clear();
    previous_ = pb::SetLogHandler(&LogCapture::handler);
  }
  // Puts the earlier handler back; without this, log lines of later tests would still land in the
  // static list.
  ~LogCapture() { pb::SetLogHandler(previous_); }
  // Copies and empties the list under one lock, so each call returns just what was logged since
  // the previous call. The UTF-8 test relies on this to tell complaints of parsing from those of
  // writing.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex());
    auto out = lines();
    lines().clear();
    return out;
  }

 private:
  // The list and the mutex are static because the library calls a plain function pointer, which
  // carries no object to store into.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Lines below ERROR are dropped, so the sizes the tests compare count errors and not warnings or
  // notes.
  static void handler(pb::LogLevel level, const char*, int, const std::string& message) {
    if (level < pb::LOGLEVEL_ERROR) return;
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(message);
  }
  pb::LogHandler* previous_;
};

}  // namespace

TEST(GeneratedMessages, GoldenBytes) {
  for (const auto& c : schema_data::goldenCases()) {
    SCOPED_TRACE(std::string(c.message) + ": " + c.what);
    auto m = newMessage(c.message);
    // Stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->ParseFromString(unhex(c.in)));
    EXPECT_EQ(hex(m->SerializeAsString()), c.generatedOut);
  }
}

TEST(GeneratedMessages, NewMessagesReadTheirDefaultsAndEncodeToNothing) {
  message::CheckPermissionRequest check;
  EXPECT_EQ(check.SerializeAsString(), "");
  ASSERT_TRUE(check.ParseFromString(""));
  EXPECT_EQ(check.message_type(), 19);
  // The getter reads 19 although nothing was stored: a default shows in the getter but does not
  // count as presence, and absent fields are not written.
  EXPECT_FALSE(check.has_message_type());

  message::StreamRequest stream;
  stream.set_src("/a");
  stream.set_message_type(17);
  stream.set_encrypt_block_size(65536);
  // Clear brings back the declared defaults, not zeros: the block size returns from 65536 to 1024.
  // It also drops presence, so message_type, which had been set to its own default 17, is no
  // longer written.
  stream.Clear();
  EXPECT_EQ(stream.message_type(), 17);
  EXPECT_EQ(stream.encrypt_block_size(), 1024);
  EXPECT_EQ(stream.SerializeAsString(), "");

  EXPECT_TRUE(message::GetUserInfoResponse().is_device_owner());
  EXPECT_EQ(message::PhoneBasicInfoResponse().product_auth_area(), "null");
  EXPECT_EQ(message::ScreenCapRequest().type(), 1);
  EXPECT_EQ(message::ThumbnailInfo().id(), -1);
  EXPECT_EQ(message::BackupContactAccountInfo().account_id(), -1);
  EXPECT_EQ(message::BackupAbilityResponse().backup_version(), 1);
  // The error submessage is not set here; its getter then returns the default MessageError, whose
  // own defaults are read.
  EXPECT_EQ(message::GetIMEIResponse().error().message_type(), 240);
  EXPECT_EQ(message::GetIMEIResponse().error().error_code(), message::ERROR_SERVICE_BIND_FAIL);
}

TEST(GeneratedMessages, BuiltMessagesEncodeAsTheTablesShow) {
  message::ConnectRequest connect;
  connect.set_message_type(13);
  connect.set_pc_name("Mac");
  connect.set_wifi(false);
  // 08 is field 1 as a varint and 0D is 13; 12 03 is field 2 with three bytes of text. The
  // trailing 18 00 shows that a false set by the caller is still written.
  EXPECT_EQ(hex(connect.SerializeAsString()), "08 0D 12 03 4D 61 63 18 00");

  message::UninstallApkReport uninstall;
  uninstall.set_message_type(33);
  uninstall.set_result(message::DELETE_FAILED_ABORTED);
  // A negative enum number is sign-extended to 64 bits and takes ten varint bytes. For -5 the low
  // seven bits are 7B, which becomes FB with the continuation bit.
  EXPECT_EQ(hex(uninstall.SerializeAsString()), "10 21 20 FB FF FF FF FF FF FF FF FF 01");

  message::IM im;
  im.set_im_type(message::IM_CUSTOM);
  EXPECT_EQ(hex(im.SerializeAsString()), "10 FF FF FF FF FF FF FF FF FF 01");

  message::GetQuantityInfoResponse quantity;
  quantity.set_contact(-1);
  EXPECT_EQ(hex(quantity.SerializeAsString()), "10 FF FF FF FF FF FF FF FF FF 01");

  message::ConnectAuthRequest auth;
  auth.set_salt("");
  auth.set_result("");
  auth.set_pc_name("");
  // Text set to empty is present and costs a tag and a zero length. The type id 71 is a default
  // that was not set, so it is missing from the bytes.
  EXPECT_EQ(hex(auth.SerializeAsString()), "12 00 1A 00 22 00");
  EXPECT_EQ(auth.message_type(), 71);

  message::DeleteFileRequest del;
  del.set_path("/sdcard/a.txt");
  del.set_report(false);
  del.set_task_id(7);
  EXPECT_EQ(hex(del.SerializeAsString()), "12 0D " + hex("/sdcard/a.txt") + " 18 00 20 07");

  message::InstallApkRequest install;
  EXPECT_TRUE(install.replace_existing());
  EXPECT_EQ(install.SerializeAsString(), "");
  // Setting a field to the value it already reads by default changes the output from nothing to 20
  // 01, since presence and not the value decides what is written.
  install.set_replace_existing(true);
  EXPECT_EQ(hex(install.SerializeAsString()), "20 01");

  message::CheckSinglePermissionGroupRequest group;
  group.set_show_dialog(false);
  EXPECT_EQ(hex(group.SerializeAsString()), "18 00");

  message::FullScreenData frame;
  frame.set_data(std::string(200, '\xAB'));
  // Length 200 needs two varint bytes: its low seven bits, 48, with the continuation bit give C8,
  // and 200 >> 7 gives 01. The cut to three bytes leaves just the tag and this length.
  EXPECT_EQ(hex(frame.SerializeAsString().substr(0, 3)), "1A C8 01");
}

TEST(GeneratedMessages, MergeReplacesScalarsAndAppendsLists) {
  message::StreamRequest a, b;
  a.set_src("/old");
  a.set_dst("/keep");
  b.set_src("/new");
  b.set_message_type(17);
  // Only fields present in the source overwrite the target, so dst, which b never set, keeps
  // "/keep".
  a.MergeFrom(b);
  EXPECT_EQ(a.src(), "/new");
  EXPECT_EQ(a.dst(), "/keep");
  EXPECT_TRUE(a.has_message_type());

  message::CheckPermissionResponse x, y;
  x.add_ungranted_permission_groups(message::PERMISSION_SMS);
  y.add_ungranted_permission_groups(message::PERMISSION_CONTACT);
  y.add_ungranted_detail_permission("p");
  // Repeated fields keep the target's elements first and add the source's after them, in order.
  x.MergeFrom(y);
  ASSERT_EQ(x.ungranted_permission_groups_size(), 2);
  EXPECT_EQ(x.ungranted_permission_groups(0), message::PERMISSION_SMS);
  EXPECT_EQ(x.ungranted_permission_groups(1), message::PERMISSION_CONTACT);
  EXPECT_EQ(x.ungranted_detail_permission_size(), 1);
}

// Text fields are checked for valid UTF-8 in every build type: the fault is logged under
// the field's full name, and the bytes are kept unchanged both ways.
TEST(GeneratedMessages, InvalidUtf8IsLoggedAndKept) {
  LogCapture log;
  const std::string input = unhex("1A 02 FF FE");
  message::StreamRequest m;
  ASSERT_TRUE(m.ParseFromString(input));
  EXPECT_EQ(m.src(), "\xFF\xFE");
  auto parsed = log.take();
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_NE(parsed[0].find("message.StreamRequest.src"), std::string::npos) << parsed[0];
  // Writing runs the UTF-8 check again, so the same field is logged a second time although the
  // bytes pass through unchanged.
  EXPECT_EQ(m.SerializeAsString(), input);
  auto written = log.take();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("message.StreamRequest.src"), std::string::npos);

  message::CheckPermissionResponse list;
  // Three elements of field 3: 80, 61 and C0. The middle one is the letter a, so two complaints
  // are expected.
  ASSERT_TRUE(list.ParseFromString(unhex("1A 01 80 1A 01 61 1A 01 C0")));
  EXPECT_EQ(log.take().size(), 2u) << "each bad element is logged";

  message::PublicKeyAuthRequest key;  // bytes fields are never checked
  key.set_e("\xFF\xFE");
  ASSERT_TRUE(key.ParseFromString(key.SerializeAsString()));
  message::PackageCheckRequest check;
  ASSERT_TRUE(check.ParseFromString(unhex("12 01 FF")));
  // This collects everything logged since the list check, covering both the key's round trip and
  // the package check. One line in total therefore shows that the bytes field logged nothing.
  auto logged = log.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("message.PackageCheckRequest.package_name"), std::string::npos);
}

TEST(GeneratedMessages, MalformedInputFails) {
  message::StreamRequest m;
  EXPECT_FALSE(m.ParseFromString(unhex("00")));                              // tag 0
  EXPECT_FALSE(m.ParseFromString(unhex("0C")));                              // end group outside a group
  EXPECT_FALSE(m.ParseFromString(unhex("1A 05 61")));                        // length past the end
  EXPECT_FALSE(m.ParseFromString(unhex("90 80 80 80 80 00 05")));            // a tag of six bytes
  // The fifth byte, 10, puts its bit at position 32, so the low 32 bits of the tag are all zero.
  EXPECT_FALSE(m.ParseFromString(unhex("80 80 80 80 10 05")));               // field number 0
  EXPECT_FALSE(m.ParseFromString(unhex("10 FF FF FF FF FF FF FF FF FF FF 01")));  // varint of 11 bytes
  // A fault keeps what was read before it.
  EXPECT_FALSE(m.ParseFromString(unhex("10 05 1A 05 61")));
  // The field 2 record, 10 05, was stored before the bad length in field 3 was met.
  // ParseFromString clears the message first, so the 5 cannot come from an earlier line.
  EXPECT_EQ(m.type(), 5);
}

// The consumers' test: an absent or undeclared enumeration value never reads as success.
TEST(GeneratedMessages, EnumPresenceTest) {
  message::InstallApkReport report;
  // Field 3 holds -300, which the enumeration does not declare. The parser moves it to the unknown
  // fields, so has_result stays false and the getter falls back to the first listed value, which
  // happens to mean success.
  ASSERT_TRUE(report.ParseFromString(unhex("18 D4 FD FF FF FF FF FF FF FF 01")));
  EXPECT_EQ(report.result(), message::INSTALL_SUCCEEDED);  // what the plain getter reads
  EXPECT_FALSE(message::presentEnumValue(report, "result").has_value());
  EXPECT_FALSE(message::presentEnum(report, &message::InstallApkReport::has_result,
                                    &message::InstallApkReport::result)
                   .has_value());
  // The number is still recoverable by field number from where the parser put it.
  EXPECT_EQ(message::rejectedEnumValue(report, 3), -300);

  // Parsing again clears the message, including the rejected -300, so the last check of this block
  // finds nothing under field 3.
  ASSERT_TRUE(report.ParseFromString(unhex("18 01")));
  EXPECT_EQ(message::presentEnumValue(report, "result"), message::INSTALL_SUCCEEDED);
  EXPECT_EQ(message::presentEnum(report, &message::InstallApkReport::has_result, &message::InstallApkReport::result),
            message::INSTALL_SUCCEEDED);
  EXPECT_FALSE(message::rejectedEnumValue(report, 3).has_value());

  message::StreamResponse empty;
  // Three different reasons give the same empty result: a field that is absent, a name that does
  // not exist, and a field that is not an enumeration.
  EXPECT_FALSE(message::presentEnumValue(empty, "state").has_value());
  EXPECT_FALSE(message::presentEnumValue(empty, "no_such_field").has_value());
  EXPECT_FALSE(message::presentEnumValue(empty, "taskid").has_value()) << "not an enumeration field";
}
