// The names protoc-gen-vlt derives, against the names and rules of the twin family.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Protocpp/CQuoted.h"
#include "Protocpp/tavikdesk.pb.h"
#include "Protocpp/tavikdesk.vlt.h"

namespace pb = google::protobuf;

namespace {

// The schema as protobuf itself sees it, against which the twins are checked. Any message of the
// same file would lead to this descriptor.
const pb::FileDescriptor* schema() { return message::StreamRequest::descriptor()->file(); }

// Looks up by the class name, prefix included, and returns null when there is none.
const VLTDescriptor* twin(const std::string& className) {
  for (const auto* d : VLTTavikdeskAllDescriptors())
    if (d->name() == className) return d;
  return nullptr;
}

// Returns a marker text instead of failing when the class or the field is missing, so the
// comparison in the caller prints which of the two it was.
std::string property(const std::string& className, int number) {
  const auto* d = twin(className);
  if (!d) return "<no class " + className + ">";
  auto i = d->indexOfNumber(static_cast<uint32_t>(number));
  return i ? d->field(*i).property : "<no field>";
}

}  // namespace

TEST(TwinNaming, FileDescriptorAndRoot) {
  const auto* f = VLTTavikdeskRoot::fileDescriptor();
  EXPECT_STREQ(f->package, "message");
  EXPECT_STREQ(f->classPrefix, "VLT");
  EXPECT_STREQ(f->syntax, "proto2");
  // Compares addresses: a message descriptor has to point to the very file descriptor the root
  // returns, not to an equal copy.
  EXPECT_EQ(VLTStreamRequest::descriptor()->file(), f);
}

TEST(TwinNaming, OneClassPerMessageInSchemaOrder) {
  const auto& all = VLTTavikdeskAllDescriptors();
  // Stops the test on a mismatch, because the loop uses the twin index to fetch from the schema.
  ASSERT_EQ(static_cast<int>(all.size()), schema()->message_type_count());
  for (size_t i = 0; i < all.size(); ++i) {
    const auto* m = schema()->message_type(static_cast<int>(i));
    EXPECT_EQ(all[i]->name(), "VLT" + m->name());
    EXPECT_EQ(all[i]->schemaName(), m->name());
    // Creates an instance through the descriptor and checks that it leads back to the same
    // descriptor object, so a table entry wired to the wrong class is caught.
    EXPECT_EQ(all[i]->newMessage()->messageDescriptor(), all[i]);
  }
  EXPECT_EQ(VLTStreamRequest::descriptor()->name(), "VLTStreamRequest");
  EXPECT_EQ(VLTFileInfoRequest::descriptor()->name(), "VLTFileInfoRequest");
}

// Equal field counts, strictly ascending numbers and a schema field found for each number together
// make the match one to one: no field can be missing, doubled or added.
TEST(TwinNaming, FieldTablesAgreeWithTheSchema) {
  for (const auto* d : VLTTavikdeskAllDescriptors()) {
    const auto* m = schema()->FindMessageTypeByName(d->schemaName());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(static_cast<int>(d->fieldCount()), m->field_count()) << d->name();
    uint32_t previous = 0;
    for (size_t i = 0; i < d->fieldCount(); ++i) {
      const auto& f = d->field(i);
      SCOPED_TRACE(d->name() + "." + f.property);
      // previous starts at 0, so the first check also rejects field number 0, and the strict
      // comparison rejects duplicates.
      EXPECT_GT(f.number, previous) << "ascending field number";
      previous = f.number;
      // Looked up by number, since the schema may declare its fields in another order than the
      // ascending one of the twin table.
      const auto* s = m->FindFieldByNumber(static_cast<int>(f.number));
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(d->textName(i), s->name()) << "the text name is the schema name";
      EXPECT_EQ(f.repeated, s->is_repeated());
      EXPECT_EQ(f.hasDefault, s->has_default_value());
      // The flag and the override text are stored separately and have to agree, or a field would
      // be marked custom without a name to print.
      EXPECT_EQ(f.customName, f.textNameOverride != nullptr);
      switch (s->type()) {
        case pb::FieldDescriptor::TYPE_INT32: EXPECT_EQ(f.type, VLTDataType::Int32); break;
        case pb::FieldDescriptor::TYPE_INT64: EXPECT_EQ(f.type, VLTDataType::Int64); break;
        case pb::FieldDescriptor::TYPE_BOOL: EXPECT_EQ(f.type, VLTDataType::Bool); break;
        case pb::FieldDescriptor::TYPE_STRING: EXPECT_EQ(f.type, VLTDataType::String); break;
        case pb::FieldDescriptor::TYPE_BYTES: EXPECT_EQ(f.type, VLTDataType::Bytes); break;
        case pb::FieldDescriptor::TYPE_ENUM:
          EXPECT_EQ(f.type, VLTDataType::Enum);
          EXPECT_EQ(f.enumDescriptor()->name(), "VLT" + s->enum_type()->name());
          // Without a declared default protobuf reports the first listed value, which need not be
          // 0. The table has to hold that number.
          EXPECT_EQ(f.defaultNumber, s->default_value_enum()->number()) << "first listed value";
          break;
        case pb::FieldDescriptor::TYPE_MESSAGE:
          EXPECT_EQ(f.type, VLTDataType::Message);
          EXPECT_EQ(f.messageDescriptor()->name(), "VLT" + s->message_type()->name());
          break;
        default: ADD_FAILURE() << "unexpected type";
      }
      // Runs for fields without a declared default as well. Protobuf then reports 0, false or an
      // empty text, so the table must hold the same. Enumerations and messages were dealt with
      // above and fall to the default case.
      switch (s->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32: EXPECT_EQ(f.defaultNumber, s->default_value_int32()); break;
        case pb::FieldDescriptor::CPPTYPE_INT64: EXPECT_EQ(f.defaultNumber, s->default_value_int64()); break;
        case pb::FieldDescriptor::CPPTYPE_BOOL: EXPECT_EQ(f.defaultNumber != 0, s->default_value_bool()); break;
        case pb::FieldDescriptor::CPPTYPE_STRING:
          // A null defaultText stands for the empty text. It is replaced before the std::string is
          // built, which must not be given a null pointer.
          EXPECT_EQ(std::string(f.defaultText ? f.defaultText : ""), s->default_value_string());
          break;
        default: break;
      }
    }
  }
  EXPECT_EQ(property("VLTABUpdateProcessReport", 3), "code");
  // field() takes a position counted from 0, not a field number: position 2 holds field 3 and
  // position 3 holds field 4.
  EXPECT_EQ(VLTABUpdateProcessReport::descriptor()->field(2).number, 3u);
  EXPECT_EQ(VLTABUpdateProcessReport::descriptor()->field(3).number, 4u);
  EXPECT_EQ(property("VLTUninstallApkReport", 2), "messageType");
}

// The cases cover the steps from schema name to property. Underscores go and the next letter
// becomes a capital, so app_size_64 gives appSize64; IV becomes iv; support_L_version_code gives
// supportLVersionCode. A repeated field gets Array at the end, which turns appInfo into
// appInfoArray. Some names, such as data and self, get _p.
TEST(TwinNaming, PropertyNamesFollowTheRules) {
  struct Case {
    const char* cls;
    int number;
    const char* property;
  } cases[] = {
      {"VLTStreamRequest", 1, "messageType"},
      {"VLTStreamRequest", 9, "encryptBlockSize"},
      {"VLTStreamRequest", 10, "iv"},
      {"VLTPublicKeyAuthRequest", 2, "e"},
      {"VLTPublicKeyAuthRequest", 3, "n"},
      {"VLTBackupAbilityNEBRA90Request", 2, "supportLVersionCode"},
      {"VLTBackupAppModuleInfo", 9, "appSize64"},
      {"VLTBackupAppModuleInfo", 10, "appDataSize64"},
      {"VLTApkUpdateReport", 2, "packageName"},
      {"VLTCheckPermissionResponse", 2, "ungrantedPermissionGroupsArray"},
      {"VLTMemInfoResponse", 4, "externalSdcardArrayArray"},
      {"VLTPhoneBasicInfoResponse", 13, "productNebraVersion"},
      {"VLTPhoneBasicInfoResponse", 36, "lomaretHasSystemPermission"},
      {"VLTPhoneBasicInfoResponse", 41, "slotAVaild"},
      {"VLTPhoneBasicInfoResponse", 42, "slotBVaild"},
      {"VLTPhoneBasicInfoResponse", 51, "nebraApiLevel"},
      {"VLTPhoneBasicInfoResponse", 52, "productBuildVersionNebra"},
      {"VLTPhoneBasicInfoResponse", 32, "simInfoArray"},
      {"VLTPhoneBasicInfoResponse", 30, "sim0State"},
      {"VLTBackupContactModuleState", 4, "accountIdArrayArray"},
      {"VLTBackupContactModuleState", 8, "fileListArray"},
      {"VLTBackupRequest", 6, "oneModuleBackup"},
      {"VLTBackupRequest", 7, "weChatData"},
      {"VLTBackupRequest", 8, "wechatDataVersion"},
      {"VLTBackupModuleInfoReport", 2, "moduleInfo"},
      {"VLTRecorderRestoreDir", 7, "soundRecorderSdcardObjectInfo"},
      {"VLTLocalBackupAbilityRequest", 2, "vurVersionCode"},
      {"VLTWeChatTarStateReport", 3, "tarPath"},
      {"VLTInstallApkRequest", 3, "sha256Checksum"},
      {"VLTDeleteSmsResponse", 3, "delCount"},
      {"VLTAppRiskInfoRequest", 2, "appInfoArray"},
      {"VLTGetAuthRequest", 2, "data_p"},
      {"VLTFileInfoRequest", 5, "self_p"},
      {"VLTNotifyRestoreProcess", 4, "typename_p"},
      {"VLTCalendarEventInfo", 5, "description_p"},
  };
  // Checks the property names in the descriptor tables, which are looked up while the test runs.
  for (const auto& c : cases) EXPECT_EQ(property(c.cls, c.number), c.property) << c.cls << " " << c.number;

  // The typed accessors carry the same names (a compile-time check).
  [[maybe_unused]] auto a = &VLTInstallApkRequest::hasSha256Checksum;
  // Taking the address is enough: if the generator names one of these methods differently, the
  // test no longer compiles. The variables have no other use, hence maybe_unused.
  [[maybe_unused]] auto b = &VLTIgnoreUpdateResponse::packageNamesArray_Count;
  [[maybe_unused]] auto c = &VLTGetAuthRequest::hasData_p;
  [[maybe_unused]] auto d = &VLTGetIMEIResponse::hasError;
  [[maybe_unused]] auto e = &VLTStreamRequest::hasIv;
  [[maybe_unused]] auto f = &VLTBackupModuleInfo::setAppModuleInfoArray;
  [[maybe_unused]] auto g = &VLTCheckPermissionResponse::ungrantedPermissionGroupsArray_Count;
}

TEST(TwinNaming, OnlyTheListedFieldsGetTheSuffix) {
  std::set<std::pair<std::string, std::string>> suffixed;
  for (const auto* d : VLTTavikdeskAllDescriptors())
    for (size_t i = 0; i < d->fieldCount(); ++i) {
      // Copied into a std::string so that its end can be compared. The size check comes first
      // because size() - 2 would wrap around for a name shorter than two characters.
      const std::string p = d->field(i).property;
      if (p.size() > 2 && p.compare(p.size() - 2, 2, "_p") == 0) suffixed.insert({d->schemaName(), p});
    }
  // WallpaperSetRequest, WallpaperSetResponse and IdVersionPair also carry id_p; no type id
  // is known for them, so this file does not declare them.
  const std::set<std::pair<std::string, std::string>> expected = {
      {"GetAuthRequest", "data_p"},        {"ScreenCapResponse", "data_p"},    {"FullScreenData", "data_p"},
      {"Sms", "data_p"},                   {"LogReport", "data_p"},            {"MediaInfo", "id_p"},
      {"ThumbnailInfo", "id_p"},           {"MediaChangeReport", "id_p"},      {"Sms", "id_p"},
      {"SyncOperationStateReport", "id_p"}, {"CalendarEventInfo", "description_p"},
      {"NotifyRestoreProcess", "typename_p"}, {"FileInfoRequest", "self_p"},
  };
  // Comparing whole sets works in both directions: a suffix that is missing fails the test just
  // like one that is not listed.
  EXPECT_EQ(suffixed, expected);
}

// These are names that a plain reading of the property with underscores would not give back:
// packageName would turn into package_name and appSize64 into app_size64, so the schema name has
// to be stored. The class is part of each entry, so totalSize counts once for each of its two
// classes.
TEST(TwinNaming, CustomTextNamesAreExactlyTheListedFifteen) {
  std::set<std::tuple<std::string, std::string, std::string>> custom;
  for (const auto* d : VLTTavikdeskAllDescriptors())
    for (size_t i = 0; i < d->fieldCount(); ++i)
      if (d->field(i).customName) custom.insert({d->name(), d->field(i).property, d->textName(i)});
  const std::set<std::tuple<std::string, std::string, std::string>> expected = {
      {"VLTPublicKeyAuthRequest", "e", "E"},
      {"VLTPublicKeyAuthRequest", "n", "N"},
      {"VLTStreamRequest", "iv", "IV"},
      {"VLTApkUpdateReport", "packageName", "packageName"},
      {"VLTGetPackageInfoRequest", "packageName", "packageName"},
      {"VLTBackupAppModuleInfo", "appSize64", "app_size_64"},
      {"VLTBackupAppModuleInfo", "appDataSize64", "app_data_size_64"},
      {"VLTAppRiskInfoRequest", "appInfoArray", "appInfo"},
      {"VLTAppRiskInfoResponse", "appInfoArray", "appInfo"},
      {"VLTBackupAbilityNEBRA90Request", "supportLVersionCode", "support_L_version_code"},
      {"VLTDeleteSmsResponse", "delCount", "delCount"},
      {"VLTCurrentRomSizeRequest", "infoType", "infoType"},
      {"VLTFileSizeResponse", "totalSize", "totalSize"},
      {"VLTStatFsResponse", "usedSize", "usedSize"},
      {"VLTStatFsResponse", "totalSize", "totalSize"},
  };
  EXPECT_EQ(custom, expected);
}

TEST(TwinNaming, TwinEnumerations) {
  const auto& all = VLTTavikdeskAllEnumDescriptors();
  // The lists are walked in parallel by index, here and for the values below, so a difference in
  // length has to stop the test first.
  ASSERT_EQ(static_cast<int>(all.size()), schema()->enum_type_count());
  std::set<std::tuple<std::string, std::string, std::string>> tables;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto* e = all[i];
    const auto* s = schema()->enum_type(static_cast<int>(i));
    EXPECT_EQ(e->name(), "VLT" + s->name());
    ASSERT_EQ(static_cast<int>(e->valueCount()), s->value_count());
    for (size_t k = 0; k < e->valueCount(); ++k) {
      const auto& v = e->value(k);
      EXPECT_EQ(v.number, s->value(static_cast<int>(k))->number()) << "listed order";
      EXPECT_EQ(e->textNameForValue(v.number), s->value(static_cast<int>(k))->name());
      // Gathers only the values whose schema name is stored as an override. The set is compared
      // after the loop, so an override too many shows up as well as one too few.
      if (v.textNameOverride) tables.insert({e->name(), v.shortName, v.textNameOverride});
    }
    // Sweeps a range rather than the declared numbers alone, so gaps between values are checked as
    // refused. The two extremes of int are tested separately after it.
    for (int n = -300; n <= 1600; ++n)
      EXPECT_EQ(e->isValidValue(n), s->FindValueByNumber(n) != nullptr) << e->name() << " " << n;
    EXPECT_FALSE(e->isValidValue(2147483647));
    // Written as a subtraction because 2147483648 does not fit int, so its negation would not be
    // an int literal.
    EXPECT_FALSE(e->isValidValue(-2147483647 - 1));
  }
  const std::set<std::tuple<std::string, std::string, std::string>> expected = {
      {"VLTInstallAPKResult", "Sha256SumCheckFailed", "SHA256SUM_CHECK_FAILED"},
      {"VLTIMType", "ImGtalk", "IM_GTalk"},
      {"VLTABUpdateErrorCode", "AbupdateSuccess", "ABUpdate_SUCCESS"},
      {"VLTABUpdateErrorCode", "AbupdateError", "ABUpdate_ERROR"},
  };
  EXPECT_EQ(tables, expected);

  EXPECT_EQ(VLTState_Success, 1);
  EXPECT_EQ(VLTPERMISSION_GROUP_PermissionContact, 1);
  EXPECT_EQ(VLTErrorCode_ErrorCorvaneNeedUpdate, 3);
  EXPECT_EQ(VLTBackupSystemModuleType_SystemQzlanucher, 13);
  EXPECT_EQ(VLTModuleType_ModuleZota, 5);
  EXPECT_EQ(VLTIMType_ImGtalk, 5);
  EXPECT_EQ(VLTInstallAPKResult_Sha256SumCheckFailed, -200);
  EXPECT_EQ(VLTABUpdateErrorCode_AbupdateSuccess, 0);
  EXPECT_EQ(VLTUDID_STATUS_CODE_UdidCodeSuccess, 0);
  // Two names belong to one number: enumNameForValue gives the twin's constant and
  // textNameForValue the schema's name. For 5 in VLTIMType the latter comes from an override,
  // IM_GTalk.
  EXPECT_EQ(VLTState_EnumDescriptor()->enumNameForValue(1), "VLTState_Success");
  EXPECT_EQ(VLTIMType_EnumDescriptor()->textNameForValue(5), "IM_GTalk");
  EXPECT_EQ(VLTIMType_EnumDescriptor()->textNameForValue(-1), "IM_CUSTOM");
  EXPECT_EQ(VLTPERMISSION_GROUP_EnumDescriptor()->textNameForValue(1), "PERMISSION_CONTACT");
  EXPECT_TRUE(VLTState_IsValidValue(5));
  // 0 is refused because VLTState does not declare it, so a zeroed variable is not a valid state.
  EXPECT_FALSE(VLTState_IsValidValue(0));
}

// The one literal form of a text, used by the generator for names and defaults and by the
// twins' descriptions: what the compiler (or a reader of protobuf's text form) reads back is
// the text itself.
TEST(TwinNaming, TextsAreWrittenAsCLiterals) {
  // "\x01" and "7" are separate literals because a hex escape takes every hex digit that follows,
  // so "\x017" would be a single character. The explicit length 2 is needed where the text holds a
  // zero byte, at which the constructor would otherwise stop. In the last case each byte is
  // escaped on its own: C3 is 3 * 64 + 0 * 8 + 3, so \303.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain name_1", R"("plain name_1")"},
      {"say \"hi\" it's", R"("say \"hi\" it\'s")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      // Octal escapes always have three digits: the digit after one stays a digit.
      {std::string("\x01" "7", 2), R"("\0017")"},
      {std::string("\0" "1", 2), R"("\0001")"},
      {"\x7f\xc3\xa9", R"("\177\303\251")"},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(vlt_text::cQuoted(text), literal) << literal;
}
