// The compiled schema against the message and enumeration tables (data/*.tsv).

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <set>

#include "Protocpp/MessageTypes.h"
#include "Protocpp/tavikdesk.pb.h"
#include "Protocpp/tavikdesk.vlt.h"
#include "support/SchemaData.h"

namespace pb = google::protobuf;
using schema_data::enums;
using schema_data::messages;

namespace {

// Any generated class of the schema leads to its file descriptor; StreamRequest is just the entry
// point.
const pb::FileDescriptor* file() { return message::StreamRequest::descriptor()->file(); }

// Spells a field's type for comparison with the type column of the table. Enumerations and
// messages give their simple name, without the package. A kind not listed here gives a text such
// as "unexpected double", so the comparison fails with a readable reason.
std::string typeName(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_INT32: return "int32";
    case pb::FieldDescriptor::TYPE_INT64: return "int64";
    case pb::FieldDescriptor::TYPE_BOOL: return "bool";
    case pb::FieldDescriptor::TYPE_STRING: return "string";
    case pb::FieldDescriptor::TYPE_BYTES: return "bytes";
    case pb::FieldDescriptor::TYPE_ENUM: return f->enum_type()->name();
    case pb::FieldDescriptor::TYPE_MESSAGE: return f->message_type()->name();
    default: return std::string("unexpected ") + f->type_name();
  }
}

// Renders a default for comparison with the table's text. Switching on the C++ type lets string
// and bytes fields share one case. Text is wrapped in quotes, so the four letters null come out as
// "null" with the quotes included, and an enumeration default is given by value name, not number.
std::string defaultText(const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return std::to_string(f->default_value_int32());
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(f->default_value_int64());
    case pb::FieldDescriptor::CPPTYPE_BOOL: return f->default_value_bool() ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_STRING: return "\"" + f->default_value_string() + "\"";
    case pb::FieldDescriptor::CPPTYPE_ENUM: return f->default_value_enum()->name();
    default: return "?";
  }
}

}  // namespace

TEST(SchemaConformance, FileHeader) {
  const auto* f = file();
  EXPECT_EQ(f->name(), "tavikdesk.proto");
  EXPECT_EQ(f->package(), "message");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  // The schema stands alone: no imports, services or extensions.
  EXPECT_EQ(f->dependency_count(), 0);
  EXPECT_EQ(f->service_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  EXPECT_EQ(f->options().java_package(), "com.tavikco.tavikdesk.framework.message");
  EXPECT_EQ(f->options().java_outer_classname(), "Message");
  EXPECT_EQ(f->options().objc_class_prefix(), "VLT");
  EXPECT_EQ(f->message_type_count(), static_cast<int>(messages().size()));
  EXPECT_EQ(f->enum_type_count(), 35);
}

TEST(SchemaConformance, EveryMessageMatchesItsTable) {
  const auto* f = file();
  // The loop indexes the tables by the descriptor's position, so unequal counts must end the test
  // before it starts.
  ASSERT_EQ(f->message_type_count(), static_cast<int>(messages().size()));
  for (int i = 0; i < f->message_type_count(); ++i) {
    const auto& want = messages()[i];
    const auto* d = f->message_type(i);
    SCOPED_TRACE(want.name);
    // Messages are paired by position, not by name. A message added out of order would make the
    // following pairs meaningless, so the first mismatch stops the test.
    ASSERT_EQ(d->name(), want.name) << "messages stand in the order of their type ids";
    EXPECT_EQ(d->full_name(), "message." + want.name);
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    // Guards want.fields[k] in the loop below, which pairs fields by position too.
    ASSERT_EQ(d->field_count(), static_cast<int>(want.fields.size()));
    for (int k = 0; k < d->field_count(); ++k) {
      const auto* fd = d->field(k);  // declaration order
      const auto& wf = want.fields[k];
      SCOPED_TRACE(wf.name);
      EXPECT_EQ(fd->name(), wf.name);
      EXPECT_EQ(fd->number(), wf.number);
      EXPECT_EQ(fd->is_repeated() ? "repeated" : "optional", wf.label);
      // With no required fields, a parse cannot fail because a field is missing; empty input is
      // valid for each message.
      EXPECT_FALSE(fd->is_required());
      EXPECT_EQ(typeName(fd), wf.type);
      // Lists are written one tag per element. Packed input is still accepted, as the golden cases
      // show, but it is not how the classes write.
      EXPECT_FALSE(fd->is_packed());
      // True only where the schema spells out a default. An explicit false or 0 is thus told apart
      // from a field that merely reads false or 0.
      EXPECT_EQ(fd->has_default_value(), wf.hasExplicitDefault);
      if (wf.hasExplicitDefault) {
        EXPECT_EQ(defaultText(fd), wf.explicitDefault);
      }
      // The options are themselves a message, so an encoded size of zero shows that none is set.
      EXPECT_EQ(fd->options().ByteSizeLong(), 0u) << "no field options";
    }
  }
}

TEST(SchemaConformance, TypeIdIsTheDefaultOfMessageType) {
  std::set<int> seen;
  int previous = 0;
  for (const auto& m : messages()) {
    SCOPED_TRACE(m.name);
    const auto* d = file()->FindMessageTypeByName(m.name);
    ASSERT_NE(d, nullptr);
    const auto* mt = d->FindFieldByName("message_type");
    ASSERT_NE(mt, nullptr);
    // UninstallApkReport carries its type id in field 2; the other messages use field 1.
    EXPECT_EQ(mt->number(), m.name == "UninstallApkReport" ? 2 : 1);
    EXPECT_EQ(mt->type(), pb::FieldDescriptor::TYPE_INT32);
    EXPECT_TRUE(mt->has_default_value());
    EXPECT_EQ(mt->default_value_int32(), m.typeId);
    // Starting from 0 and compared strictly, this requires positive ids that grow from message to
    // message.
    EXPECT_GT(m.typeId, previous) << "type ids ascend in schema order";
    previous = m.typeId;
    EXPECT_TRUE(seen.insert(m.typeId).second);
    // A message built with defaults reads its type id and encodes to nothing.
    std::unique_ptr<pb::Message> fresh(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // Read through reflection because the concrete class is not known here. The value comes from
    // the default, which is why the encoding below is still empty.
    EXPECT_EQ(fresh->GetReflection()->GetInt32(*fresh, mt), m.typeId);
    EXPECT_EQ(fresh->SerializeAsString(), "");
  }
}

TEST(SchemaConformance, TypeIdsLieInTheRunsAndOnlyTheUnnamedAreLeftOut) {
  std::set<int> declared;
  for (const auto& m : messages()) declared.insert(m.typeId);
  const auto all = schema_data::allTypeIds();
  // The number of ids in all runs together, whether or not a message is declared for them.
  ASSERT_EQ(all.size(), 275u);
  std::vector<int> missing;
  for (int id : all)
    if (!declared.count(id)) missing.push_back(id);
  // The vectors are compared element by element, so the left-out ids must be listed in the same
  // order as allTypeIds gives them.
  EXPECT_EQ(missing, schema_data::leftOutTypeIds());
  // The opposite direction: a declared id outside the runs would not show up in the list of
  // missing ones.
  for (int id : declared) EXPECT_TRUE(std::find(all.begin(), all.end(), id) != all.end()) << id;
  EXPECT_FALSE(declared.count(1));
  EXPECT_FALSE(declared.count(54));
}

TEST(SchemaConformance, FieldNumbersRunWithoutGapsExceptTheKnownFour) {
  for (int i = 0; i < file()->message_type_count(); ++i) {
    const auto* d = file()->message_type(i);
    std::vector<int> numbers;
    for (int k = 0; k < d->field_count(); ++k) numbers.push_back(d->field(k)->number());
    // The rule is 1 to n for n fields, in declaration order. The four exceptions follow by name:
    // StreamRequest skips 6, LogReport skips 2, UninstallApkReport starts at 2, and
    // ABUpdateProcessReport has no gap but declares 4 before 3.
    std::vector<int> expected;
    for (int n = 1; n <= static_cast<int>(numbers.size()); ++n) expected.push_back(n);
    if (d->name() == "StreamRequest") expected = {1, 2, 3, 4, 5, 7, 8, 9, 10};
    else if (d->name() == "LogReport") expected = {1, 3};
    else if (d->name() == "UninstallApkReport") expected = {2, 3, 4};
    else if (d->name() == "ABUpdateProcessReport") expected = {1, 2, 4, 3};
    EXPECT_EQ(numbers, expected) << d->name();
  }
}

TEST(SchemaConformance, ExplicitDefaults) {
  struct Case {
    const char* message;
    const char* field;
    const char* value;
  };
  // Values are written as defaultText renders them, which is why the text default carries its own
  // quotes.
  const Case cases[] = {
      {"GetUserInfoResponse", "is_device_owner", "true"}, {"StreamRequest", "encrypt_block_size", "1024"},
      {"InstallApkRequest", "replace_existing", "true"},  {"DeleteFileRequest", "report", "false"},
      {"ScreenCapRequest", "type", "1"},                  {"PhoneBasicInfoResponse", "product_auth_area", "\"null\""},
      {"PhoneBasicInfoResponse", "is_dual_sim", "false"}, {"PullBackupDataFinished", "type", "0"},
      {"BackupAbilityResponse", "result", "0"},           {"BackupAbilityResponse", "backup_version", "1"},
      {"BackupContactAccountInfo", "account_id", "-1"},   {"ThumbnailInfo", "id", "-1"},
      {"MediaAddRequest", "report", "true"},              {"MediaAddRequest", "batch", "false"},
      {"PriorLostThumbnailRequest", "batch", "false"},    {"SmsSendRequest", "type", "1"},
      {"GetSmsRequest", "type", "0"},                     {"GetSmsResponse", "type", "0"},
  };
  // Counts declared defaults over the whole schema, leaving out message_type, which has one in
  // each message. The total of 18 equals the number of rows above, so a default added to the
  // schema without a row here fails the test.
  int explicitCount = 0;
  for (int i = 0; i < file()->message_type_count(); ++i) {
    const auto* d = file()->message_type(i);
    for (int k = 0; k < d->field_count(); ++k)
      if (d->field(k)->has_default_value() && d->field(k)->name() != "message_type") ++explicitCount;
  }
  EXPECT_EQ(explicitCount, 18);
  for (const auto& c : cases) {
    const auto* d = file()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr) << c.message;
    const auto* fd = d->FindFieldByName(c.field);
    ASSERT_NE(fd, nullptr) << c.field;
    EXPECT_TRUE(fd->has_default_value());
    EXPECT_EQ(defaultText(fd), c.value) << c.message << "." << c.field;
  }
}

TEST(SchemaConformance, EnumerationsAndTheirValues) {
  // The loop runs to a fixed 35 and indexes both sides, so both counts are checked first.
  ASSERT_EQ(enums().size(), 35u);
  ASSERT_EQ(file()->enum_type_count(), 35);
  std::set<std::string> valueNames;
  for (int i = 0; i < 35; ++i) {
    const auto& want = enums()[i];
    const auto* e = file()->enum_type(i);
    SCOPED_TRACE(want.name);
    ASSERT_EQ(e->name(), want.name);
    ASSERT_EQ(e->value_count(), static_cast<int>(want.values.size()));
    for (int k = 0; k < e->value_count(); ++k) {
      EXPECT_EQ(e->value(k)->name(), want.values[k].name);
      EXPECT_EQ(e->value(k)->number(), want.values[k].number);
      // Proto2 puts value names in the scope around the enumeration, so two enumerations of one
      // file cannot share a name. One set therefore spans the whole loop.
      EXPECT_TRUE(valueNames.insert(e->value(k)->name()).second) << "value names are unique in the file";
    }
  }
  EXPECT_EQ(file()->enum_type(0)->name(), "PERMISSION_GROUP");
  EXPECT_EQ(file()->enum_type(34)->name(), "FileChangeType");
}

TEST(SchemaConformance, EnumFieldsDefaultToTheFirstListedValue) {
  for (int i = 0; i < file()->message_type_count(); ++i) {
    const auto* d = file()->message_type(i);
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    for (int k = 0; k < d->field_count(); ++k) {
      const auto* fd = d->field(k);
      // Repeated fields have no single default to read, so they are skipped.
      if (fd->type() != pb::FieldDescriptor::TYPE_ENUM || fd->is_repeated()) continue;
      // The default is the value listed first, which need not be 0 or the smallest number. For IM
      // it is IM_CUSTOM, which is -1.
      EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, fd), fd->enum_type()->value(0)->number())
          << d->name() << "." << fd->name();
      // Reading a plausible value does not mean the field was received; callers have to ask for
      // presence.
      EXPECT_FALSE(m->GetReflection()->HasField(*m, fd));
    }
  }
  EXPECT_EQ(message::StreamResponse().state(), message::SUCCESS);
  EXPECT_EQ(message::IM().im_type(), message::IM_CUSTOM);
  EXPECT_EQ(message::NotifyRestoreProcess().type(), message::MODULE_NULL);
  EXPECT_EQ(message::MessageError().error_code(), message::ERROR_SERVICE_BIND_FAIL);
}

TEST(SchemaConformance, ValidityTestsAcceptExactlyTheListedNumbers) {
  for (const auto& want : enums()) {
    const auto* e = file()->FindEnumTypeByName(want.name);
    ASSERT_NE(e, nullptr);
    std::set<int> listed;
    for (const auto& v : want.values) listed.insert(v.number);
    // Each number in the window is tried against each enumeration, so a missing value and an extra
    // one are both caught.
    for (int n = -300; n <= 1600; ++n)
      EXPECT_EQ(e->FindValueByNumber(n) != nullptr, listed.count(n) == 1) << want.name << " " << n;
  }
  // The generated validity tests themselves, on the edge values the tables name.
  EXPECT_TRUE(message::ErrorCode_IsValid(1500));
  // Holes inside the range and the number just past its end: a check against the smallest and
  // largest value would wrongly accept the first four.
  for (int n : {10, 16, 22, 28, 1501}) EXPECT_FALSE(message::ErrorCode_IsValid(n)) << n;
  EXPECT_TRUE(message::BackupModuleType_IsValid(12));
  EXPECT_TRUE(message::BackupModuleType_IsValid(16));
  for (int n : {13, 14, 15, 30}) EXPECT_FALSE(message::BackupModuleType_IsValid(n)) << n;
  EXPECT_FALSE(message::BackupSystemModuleType_IsValid(0));
  EXPECT_FALSE(message::BackupSystemModuleType_IsValid(32));
  EXPECT_FALSE(message::ABUpdateErrorCode_IsValid(2));
  EXPECT_FALSE(message::ABUpdateErrorCode_IsValid(3));
  for (int n = 4; n <= 12; ++n) EXPECT_TRUE(message::ABUpdateErrorCode_IsValid(n)) << n;
  for (int n : {-26, -100, -115, -200, -201, -202, -203}) EXPECT_TRUE(message::InstallAPKResult_IsValid(n)) << n;
  for (int n : {0, -27, -99, -116, -199, -204}) EXPECT_FALSE(message::InstallAPKResult_IsValid(n)) << n;
  EXPECT_TRUE(message::UninstallApkResult_IsValid(-5));
  EXPECT_TRUE(message::UninstallApkResult_IsValid(-20));
  // The declared numbers jump from -5 to -20, and nothing between them may be accepted.
  for (int n = -19; n <= -6; ++n) EXPECT_FALSE(message::UninstallApkResult_IsValid(n)) << n;
  EXPECT_FALSE(message::UninstallApkResult_IsValid(0));
  for (int n : {-2, -1, 0}) EXPECT_TRUE(message::WriteOemInfoStatusCode_IsValid(n));
  EXPECT_FALSE(message::WriteOemInfoStatusCode_IsValid(-3));
  EXPECT_FALSE(message::WriteOemInfoStatusCode_IsValid(1));
  for (int i = 0; i < file()->enum_type_count(); ++i) {
    // The ends of the int32 range must not match in any enumeration.
    EXPECT_EQ(file()->enum_type(i)->FindValueByNumber(2147483647), nullptr);
    // The smallest int32 is written as a subtraction because 2147483648 does not fit an int
    // literal.
    EXPECT_EQ(file()->enum_type(i)->FindValueByNumber(-2147483647 - 1), nullptr);
  }
}

TEST(SchemaConformance, ElementMessagesAreDeclared) {
  for (const char* name : {"APKInfo", "AccountInfo", "ContactInfo", "StructuredName", "Telephone", "Email", "IM",
                           "Organization", "Address", "GroupInfo", "SdcardInfo", "MessageError", "AccountIconPair",
                           "BackupContactModuleInfo", "BackupContactAccountInfo", "BackupSystemModuleInfo",
                           "BackupAppModuleInfo", "BackupModuleInfo", "AppInfo", "RecorderRestoreDir", "MediaInfo",
                           "ThumbnailInfo", "SimInfo", "Sms", "SmsConversation", "CalendarEventInfo", "FileInfo",
                           "MtpObjectInfo"}) {
    EXPECT_NE(file()->FindMessageTypeByName(name), nullptr) << name;
  }
  const auto* fileInfo = file()->FindMessageTypeByName("FileInfo");
  // FileInfo contains itself. The pointers can be compared directly because a type has one
  // descriptor in its pool.
  EXPECT_EQ(fileInfo->FindFieldByName("sub_file_infos")->message_type(), fileInfo);
}

TEST(SchemaConformance, ClassesByTypeId) {
  for (const auto& m : messages()) {
    const auto* d = message::descriptorForTypeId(m.typeId);
    ASSERT_NE(d, nullptr) << m.typeId;
    EXPECT_EQ(d->name(), m.name);
    auto fresh = message::newMessageForTypeId(m.typeId);
    ASSERT_NE(fresh, nullptr);
    // Descriptor identity, not just an equal name, ties the new message to the looked-up type.
    EXPECT_EQ(fresh->GetDescriptor(), d);
    const auto* twin = VLTDescriptorForTypeId(m.typeId);
    ASSERT_NE(twin, nullptr) << m.typeId;
    EXPECT_EQ(twin->schemaName(), m.name);
    // A new twin already reads its type id through the default, under the camel-case key.
    EXPECT_EQ(twin->newMessage()->numberForKey("messageType"), m.typeId);
  }
  // Values around and between the runs, including zero and a negative one. All three lookups must
  // answer null for them, so callers can test an id received from outside without a range check.
  for (int id : {0, 1, 54, 360, 590, 591, 1000, -17}) {
    EXPECT_EQ(message::descriptorForTypeId(id), nullptr) << id;
    EXPECT_EQ(message::newMessageForTypeId(id), nullptr) << id;
    EXPECT_EQ(VLTDescriptorForTypeId(id), nullptr) << id;
  }
}
