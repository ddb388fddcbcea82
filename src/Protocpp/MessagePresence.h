#pragma once
// Presence tests for enumeration fields of the generated message classes.
//
// An enumeration field that is absent reads its first listed value, which for `State`
// is SUCCESS and for `InstallAPKResult` INSTALL_SUCCEEDED. A value that the enumeration
// does not declare never makes the field present: it goes to the unknown fields and the
// field keeps reading its default. Code that takes a decision on such a field must ask
// for the value only when it is present.

#include <cstdint>
#include <optional>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace message {

// The number of the enumeration field `field_name` when it is present, otherwise nullopt.
// nullopt as well when the message has no enumeration field of that name.
std::optional<int> presentEnumValue(const google::protobuf::Message& msg, std::string_view field_name);

// The last value received for field `field_number` that its enumeration does not
// declare (kept among the unknown fields), otherwise nullopt.
std::optional<int64_t> rejectedEnumValue(const google::protobuf::Message& msg, int field_number);

// Typed form for one generated field: presentEnum(msg, &StreamResponse::has_state,
// &StreamResponse::state) gives the state when present.
template <class M, class E>
std::optional<E> presentEnum(const M& msg, bool (M::*has)() const, E (M::*get)() const) {
  if (!(msg.*has)()) return std::nullopt;
  return (msg.*get)();
}

}  // namespace message
