// Behaviour of the VLT twin classes.

#include <gtest/gtest.h>

#include <stdexcept>

#include "Protocpp/tavikdesk.vlt.h"
#include "support/Golden.h"
#include "support/SchemaData.h"

using schema_data::hex;
using schema_data::unhex;

namespace {

// Looks up by the schema name, without the VLT prefix, and returns null when there is no such
// twin.
const VLTDescriptor* twinNamed(const std::string& schemaName) {
  for (const auto* d : VLTTavikdeskAllDescriptors())
    if (d->schemaName() == schemaName) return d;
  return nullptr;
}

}  // namespace

// Parses each golden input with the twin and encodes it again. An empty twinOut means that the
// twin is expected to write the same bytes as the generated class.
TEST(TwinMessages, GoldenBytes) {
  for (const auto& c : schema_data::goldenCases()) {
    SCOPED_TRACE(std::string(c.message) + ": " + c.what);
    const auto* d = twinNamed(c.message);
    ASSERT_NE(d, nullptr);
    VLTError error;
    auto m = VLTMessage::parseFromData(d, unhex(c.in), &error);
    ASSERT_NE(m, nullptr) << error.message;
    EXPECT_EQ(hex(m->data()), std::string(c.twinOut).empty() ? c.generatedOut : c.twinOut);
  }
}

// Reading a default neither makes the field present nor adds bytes: after the first two reads the
// message still encodes to nothing.
TEST(TwinMessages, NewStreamRequestReadsDefaultsAndEncodesToNothing) {
  VLTStreamRequest m;
  EXPECT_EQ(m.messageType(), 17);
  EXPECT_EQ(m.encryptBlockSize(), 1024);
  EXPECT_FALSE(m.hasMessageType());
  EXPECT_EQ(m.data(), "");
  EXPECT_EQ(VLTPhoneBasicInfoResponse().productAuthArea(), "null");
  EXPECT_TRUE(VLTGetUserInfoResponse().isDeviceOwner());
  EXPECT_EQ(VLTThumbnailInfo().id_p(), -1);
  EXPECT_EQ(VLTBackupContactAccountInfo().accountId(), -1);
  EXPECT_EQ(VLTNotifyRestoreProcess().type(), VLTBackupModuleType_ModuleNull);
  EXPECT_EQ(VLTIM().imType(), VLTIMType_ImCustom);
}

TEST(TwinMessages, MessageTypeByNameAndUninstallReportField2) {
  auto report = VLTUninstallApkReport::message();
  // Nothing has been set yet, so the lookup by name returns the default, 33.
  EXPECT_EQ(report->numberForKey("messageType"), 33);
  report->setMessageType(33);
  report->setResult(VLTUninstallApkResult_DeleteFailedAborted);
  // 10 21 is field 2 with 33. 20 is the tag of field 4, and the ten bytes after it are -5: a
  // negative enumeration value is sign-extended to 64 bits before it is written as a varint.
  EXPECT_EQ(hex(report->data()), "10 21 20 FB FF FF FF FF FF FF FF FF 01");
  EXPECT_FALSE(report->numberForKey("noSuchProperty").has_value());
  auto value = report->valueForKey("packageName");
  ASSERT_TRUE(std::holds_alternative<std::string>(value));
  // Keys are property names, so the underscore form finds nothing and gives monostate, while the
  // unset packageName above still gives a string.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(report->valueForKey("package_name")));
}

TEST(TwinMessages, ParsesTheGeneratedStreamRequestBytes) {
  VLTError error;
  // By tag: 10 is field 2 (type), 1A field 3 (src), 22 field 4 (dst), 28 field 5 (taskid) and 38
  // field 7 (isEncrypt). Field 1 is not in the input, so messageType reads its default 17 and must
  // not appear when the message is written back.
  auto m = VLTStreamRequest::parseFromData(unhex("10 01 1A 02 2F 61 22 02 2F 62 28 05 38 01"), &error);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type(), 1);
  EXPECT_EQ(m->src(), "/a");
  EXPECT_EQ(m->dst(), "/b");
  EXPECT_EQ(m->taskid(), 5);
  EXPECT_TRUE(m->isEncrypt());
  EXPECT_FALSE(m->hasMessageType());
  EXPECT_EQ(m->messageType(), 17);
  EXPECT_EQ(hex(m->data()), "10 01 1A 02 2F 61 22 02 2F 62 28 05 38 01");
}

TEST(TwinMessages, InvalidUtf8FailsTheParse) {
  VLTError error;
  // 1A is the tag of src, a string field. The 52 used further down is field 10, a bytes field,
  // which accepts the same FF FE.
  EXPECT_EQ(VLTStreamRequest::parseFromData(unhex("10 01 1A 02 FF FE"), &error), nullptr);
  EXPECT_EQ(error.code, VLTParseErrorCode::InvalidUtf8);
  EXPECT_NE(error.message.find("message.StreamRequest.src"), std::string::npos);
  // bytes fields are not checked
  EXPECT_NE(VLTStreamRequest::parseFromData(unhex("52 02 FF FE")), nullptr);
  // overlong forms and surrogates are not UTF-8 either
  for (const char* bad : {"C0 AF", "E0 80 AF", "ED A0 80", "F4 90 80 80", "E2 82"}) {
    // In order: an overlong "/" in two bytes, the same in three, the surrogate U+D800, U+110000
    // just past the last code point, and a three-byte character cut after two.
    const std::string text = unhex(bad);
    // Builds the src field by hand. The length is written as one byte, which is a correct varint
    // only for texts shorter than 128 bytes.
    const std::string input = std::string("\x1A") + static_cast<char>(text.size()) + text;
    EXPECT_EQ(VLTStreamRequest::parseFromData(input), nullptr) << bad;
  }
  EXPECT_NE(VLTStreamRequest::parseFromData(unhex("1A 04 F0 9F 98 80")), nullptr) << "a four-byte character";
}

// A tag is the field number times 8 plus the wire type: 0C is field 1 with type 4, 0F is field 1
// with type 7. In "80 80 80 80 10 05" the fifth byte adds 16 * 2^28 = 2^32, so the low 32 bits are
// zero. "1A 05 61" announces five bytes and has one, and the varint that is too long has eleven
// bytes where ten is the limit.
TEST(TwinMessages, MalformedInputIsRefusedWithTheKindOfFault) {
  struct Case {
    const char* in;
    VLTParseErrorCode code;
  } cases[] = {
      {"00", VLTParseErrorCode::InvalidTag},
      {"02 00", VLTParseErrorCode::InvalidTag},  // field number 0
      {"0C", VLTParseErrorCode::InvalidTag},     // end group outside a group
      {"0F", VLTParseErrorCode::InvalidTag},     // wire type 7
      {"90 80 80 80 80 00 05", VLTParseErrorCode::InvalidTag},  // a tag of six bytes
      {"80 80 80 80 10 05", VLTParseErrorCode::InvalidTag},     // field number 0 in the low 32 bits
      {"1A 05 61", VLTParseErrorCode::Truncated},
      {"10", VLTParseErrorCode::Truncated},
      {"10 FF FF FF FF FF FF FF FF FF FF 01", VLTParseErrorCode::VarintTooLong},
      {"35 01 02", VLTParseErrorCode::Truncated},  // fixed32 cut short
      {"33 10 01", VLTParseErrorCode::Truncated},  // group without its end
  };
  for (const auto& c : cases) {
    VLTError error;
    VLTStreamRequest m;
    // Set before the parse so that the last check can show that a failed initWithData leaves no
    // earlier content behind either.
    m.setType(9);
    EXPECT_FALSE(m.initWithData(unhex(c.in), &error)) << c.in;
    EXPECT_EQ(error.code, c.code) << c.in;
    EXPECT_FALSE(error.message.empty());
    EXPECT_FALSE(m.hasType()) << "what was read before the fault is discarded";
  }
  // A group is kept whole among the unknown fields and written back.
  auto g = VLTStreamRequest::parseFromData(unhex("33 10 01 3B 3C 34 10 02"));
  // 33 opens group 6, 3B and 3C open and close group 7 inside it, and 34 closes group 6. The 10 01
  // within the group must not be taken for type; the 10 02 after it is type. On output the known
  // field comes first and the unknown group follows unchanged.
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(hex(g->data()), "10 02 33 10 01 3B 3C 34");
}

TEST(TwinMessages, AbsentDefaultsAndPresence) {
  VLTABUpdateProcessReport report;
  report.setStatus(VLTABUpdateStatus_Downloading);
  report.setCode(VLTABUpdateErrorCode_AbupdateError);
  // status was set first but is field 4, so code, field 3, is written before it: the output
  // follows field numbers, not the order of the calls.
  EXPECT_EQ(hex(report.data()), "18 01 20 03");

  VLTCheckSinglePermissionGroupRequest group;
  group.setShowDialog(false);
  // Presence is tracked apart from the value, so a field set to false is still written. Only
  // taking the presence away removes the bytes.
  EXPECT_EQ(hex(group.data()), "18 00");
  group.setHasShowDialog(false);
  EXPECT_EQ(group.data(), "");

  VLTStreamRequest stream;
  stream.setEncryptBlockSize(65536);
  stream.setHasEncryptBlockSize(false);
  // Taking the presence away also drops the value: the getter returns the default 1024, not 65536.
  EXPECT_EQ(stream.encryptBlockSize(), 1024);
}

TEST(TwinMessages, AbsentNestedTwinAttachesOnItsFirstWrite) {
  VLTGetIMEIResponse response;
  // The getter hands out a child that reads as defaults while the parent still counts the field as
  // absent. The first write to the child is what makes it present.
  auto error = response.error();
  EXPECT_EQ(error->errorCode(), VLTErrorCode_ErrorServiceBindFail);
  EXPECT_EQ(error->messageType(), 240);
  EXPECT_FALSE(response.hasError());
  EXPECT_EQ(response.data(), "");
  error->setErrorCode(VLTErrorCode_ErrorFileNotExist);
  EXPECT_TRUE(response.hasError());
  // 22 02 is field 4 of the response with two bytes, and 10 06 within it is field 2 of the error
  // with 6.
  EXPECT_EQ(hex(response.data()), "22 02 10 06");
  EXPECT_EQ(response.error(), error) << "the same nested twin";

  // Two levels deep: the middle twin attaches as well.
  VLTBackupModuleInfoReport report;
  auto contacts = report.moduleInfo()->contactModuleInfo();
  EXPECT_FALSE(report.hasModuleInfo());
  contacts->accountInfoArray().add(VLTBackupContactAccountInfo::message());
  EXPECT_TRUE(report.hasModuleInfo());
  EXPECT_TRUE(report.moduleInfo()->hasContactModuleInfo());
  // Adding an empty element counts as a write and reaches both levels above: 12 04 is moduleInfo
  // with four bytes, 12 02 is contactModuleInfo with two, and 1A 00 is the one account, with no
  // content.
  EXPECT_EQ(hex(report.data()), "12 04 12 02 1A 00");

  // A child that outlives its parent is harmless.
  std::shared_ptr<VLTMessageError> orphan;
  {
    VLTPathResponse path;
    // path is destroyed at the end of this block while orphan keeps the child alive. The write
    // that follows must not reach back to the parent that is gone.
    orphan = path.error();
  }
  orphan->setErrorCode(VLTErrorCode_ErrorBadParameters);
  EXPECT_EQ(orphan->errorCode(), VLTErrorCode_ErrorBadParameters);
}

TEST(TwinMessages, AbsentArraysReadEmpty) {
  VLTMemInfoResponse response;
  EXPECT_EQ(response.externalSdcardArrayArray_Count(), 0u);
  EXPECT_TRUE(response.externalSdcardArrayArray().empty());
  auto card = VLTSdcardInfo::message();
  // 2^33 does not fit 32 bits, so a value cut down anywhere on the way out and back would show.
  card->setBytesTotal(int64_t{1} << 33);
  response.externalSdcardArrayArray().add(card);
  EXPECT_EQ(response.externalSdcardArrayArray_Count(), 1u);
  auto back = VLTMemInfoResponse::parseFromData(response.data());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->externalSdcardArrayArray().at(0)->bytesTotal(), int64_t{1} << 33);

  VLTBackupModuleInfo modules;
  modules.setAppModuleInfoArray({VLTBackupAppModuleInfo::message(), VLTBackupAppModuleInfo::message()});
  EXPECT_EQ(modules.appModuleInfoArray_Count(), 2u);
}

TEST(TwinMessages, UndeclaredEnumValuesAreRefusedOnWriteAndKeptOnParse) {
  VLTStreamResponse response;
  try {
    response.setState(9);
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("9"), std::string::npos);
    EXPECT_NE(what.find("VLTStreamResponse"), std::string::npos);
    EXPECT_NE(what.find("state"), std::string::npos);
  }
  // The refusal has to come before anything is stored, so the field stays absent.
  EXPECT_FALSE(response.hasState());

  // 30 09 is field 6 with 9, which VLTState does not declare. The parse succeeds, the field reads
  // as absent with its default, and the number is kept among the unknown fields, where
  // rejectedEnumValue finds it.
  auto parsed = VLTStreamResponse::parseFromData(unhex("30 09"));
  ASSERT_NE(parsed, nullptr);
  EXPECT_FALSE(parsed->hasState());
  EXPECT_EQ(parsed->state(), VLTState_Success);
  EXPECT_FALSE(parsed->presentEnumValue("state").has_value()) << "the consumers' presence test";
  EXPECT_EQ(parsed->rejectedEnumValue(6), 9);
  ASSERT_EQ(parsed->unknownFields().size(), 1u);
  EXPECT_EQ(parsed->unknownFields()[0].number, 6u);

  VLTCheckPermissionResponse permissions;
  EXPECT_THROW(permissions.ungrantedPermissionGroupsArray().add(7), std::invalid_argument);
  // 1 is declared and 0 is not, and the whole assignment is refused. The encoding below holds only
  // the value added afterwards, so the 1 was not kept.
  EXPECT_THROW(permissions.setUngrantedPermissionGroupsArray({1, 0}), std::invalid_argument);
  permissions.ungrantedPermissionGroupsArray().add(VLTPERMISSION_GROUP_PermissionStorage);
  EXPECT_EQ(hex(permissions.data()), "10 04");

  // Field 3 with -300 as a ten-byte varint: D4 and FD carry 84 + 125 * 128 = 16084, which is 2^14
  // - 300, and the remaining bytes extend the sign.
  auto installed = VLTInstallApkReport::parseFromData(unhex("18 D4 FD FF FF FF FF FF FF FF 01"));
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->result(), VLTInstallAPKResult_InstallSucceeded);
  EXPECT_FALSE(installed->presentEnumValue("result").has_value());
  EXPECT_EQ(installed->rejectedEnumValue(3), -300);
}

TEST(TwinMessages, TextForm) {
  VLTStreamRequest stream;
  stream.setIv("\x01\x02");
  stream.setType(1);
  const auto text = stream.description();
  // rfind with position 0 tests for a prefix. The address after 0x changes from run to run, so the
  // text is checked in two parts around it.
  EXPECT_EQ(text.rfind("<VLTStreamRequest 0x", 0), 0u) << text;
  EXPECT_NE(text.find(">: {\n    type: 1\n    IV: \"\\001\\002\"\n}"), std::string::npos) << text;

  VLTGetAuthRequest auth;
  // The text form uses the schema name, so the property data_p is printed as data.
  auth.setData_p("x");
  EXPECT_NE(auth.description().find("    data: \"x\"\n"), std::string::npos) << auth.description();

  VLTBackupAppModuleInfo app;
  app.setAppSize64(5);
  EXPECT_NE(app.description().find("    app_size_64: 5\n"), std::string::npos) << app.description();

  VLTIM im;
  im.setImType(VLTIMType_ImGtalk);
  EXPECT_NE(im.description().find("im_type: IM_GTalk"), std::string::npos);
  im.setImType(VLTIMType_ImCustom);
  EXPECT_NE(im.description().find("im_type: IM_CUSTOM"), std::string::npos);

  VLTGetIMEIResponse nested;
  nested.error()->setErrorCode(VLTErrorCode_BackupMsgBackupInfoXmlVerifyFail);
  EXPECT_NE(nested.description().find("    error {\n      error_code: BACKUP_MSG_BACKUP_INFO_XML_VERIFY_FAIL\n    }\n"),
            std::string::npos)
      << nested.description();

  // Field 6 is not declared in StreamRequest, so it has no name to print and appears under its
  // number.
  auto unknown = VLTStreamRequest::parseFromData(unhex("30 07"));
  EXPECT_NE(unknown->description().find("    6: 7\n"), std::string::npos);
}

TEST(TwinMessages, SelectionFlagIsNeverEncoded) {
  VLTBackupAppModuleInfo app;
  EXPECT_FALSE(app.isSelected());
  app.setIsSelected(true);
  EXPECT_TRUE(app.isSelected());
  EXPECT_EQ(app.data(), "");
  EXPECT_EQ(app.description().find("select"), std::string::npos);
  // clear() empties the message's fields but leaves the flag, so code that reuses a twin has to
  // reset the flag itself.
  app.clear();
  EXPECT_TRUE(app.isSelected()) << "the flag lives beside the message";
}

TEST(TwinMessages, RepeatedFieldsAcceptThePackedForm) {
  // 32 03 is field 6 with three packed bytes: 2, 0 and 31. 0 is not declared, so the list gets two
  // elements and 0 is kept as the rejected value.
  auto m = VLTPathRequest::parseFromData(unhex("32 03 02 00 1F"));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->systemModuleTypesArray_Count(), 2u);
  EXPECT_EQ(m->systemModuleTypesArray()[0], VLTBackupSystemModuleType_SystemSms);
  EXPECT_EQ(m->systemModuleTypesArray()[1], VLTBackupSystemModuleType_SystemKeyChain);
  EXPECT_EQ(m->rejectedEnumValue(6), 0);
  // Mixes both forms: 1 alone, then 2 and 3 packed under tag 12, then 4 alone. The elements join
  // one list in input order and are written back one by one, each with its own tag 10.
  auto groups = VLTDeleteGroupRequest::parseFromData(unhex("10 01 12 02 02 03 10 04"));
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(groups->groupIdsArray().values(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(hex(groups->data()), "10 01 10 02 10 03 10 04");
}
