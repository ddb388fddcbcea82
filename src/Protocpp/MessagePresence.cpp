/*
 * Tells an enumeration value that is really there from the default an absent field reads, through
 * protobuf reflection: one look-up asks the known fields, the other the unknown ones.
 */
#include "Protocpp/MessagePresence.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>

namespace message {

std::optional<int> presentEnumValue(const google::protobuf::Message& msg, std::string_view field_name) {
  const auto* field = msg.GetDescriptor()->FindFieldByName(std::string(field_name));
  if (field == nullptr || field->is_repeated() ||
      field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_ENUM) {
    return std::nullopt;
  }
  const auto* reflection = msg.GetReflection();
  // GetEnumValue returns the default for an absent field, so presence has to be tested first.
  if (!reflection->HasField(msg, field)) return std::nullopt;
  return reflection->GetEnumValue(msg, field);
}

std::optional<int64_t> rejectedEnumValue(const google::protobuf::Message& msg, int field_number) {
  const auto& unknown = msg.GetReflection()->GetUnknownFields(msg);
  std::optional<int64_t> last;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const auto& f = unknown.field(i);
    // Other wire types under the same number are passed over; a later varint replaces an earlier
    // one.
    if (f.number() == field_number && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      last = static_cast<int64_t>(f.varint());
    }
  }
  return last;
}

}  // namespace message
