/*
 * Uses protobuf reflection to map type ids to message classes and to print messages for the log.
 * The table is built at first use from the descriptors of one generated file; parse gets its empty
 * object from newMessage, which looks the id up there. describe walks the set fields recursively
 * and hides sensitive ones, without needing the table.
 */
#include "protocol/MessageRegistry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "Protocpp/tavikdesk.pb.h"

namespace messageregistry {

namespace gp = google::protobuf;

namespace {
// Built once, under the language's thread-safe static initialization, and never destroyed, so
// lookups need no lock and still work during process exit.
const std::unordered_map<int32_t, const gp::Message*>& table() {
  static const auto* t = [] {
    auto* m = new std::unordered_map<int32_t, const gp::Message*>();
    // MessageOK only serves to reach the file descriptor; the loop then sees the top-level
    // messages of that same file.
    const gp::FileDescriptor* file = message::MessageOK::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) {
      const gp::Descriptor* d = file->message_type(i);
      const gp::FieldDescriptor* f = d->FindFieldByName("message_type");
      if (!f || f->cpp_type() != gp::FieldDescriptor::CPPTYPE_INT32 || !f->has_default_value()) continue;
      const int32_t id = f->default_value_int32();
      const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(d);
      // If two messages share an id, the one declared first in the file keeps it.
      if (proto && !m->count(id)) m->emplace(id, proto);
    }
    return m;
  }();
  return *t;
}

// Matches parts of names in any letter case, so "userToken" is hidden by "token" and "keyword" by
// "key". A new sensitive text field whose name contains none of these words would be logged in
// clear.
bool secretName(const std::string& name) {
  std::string n = name;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const char* kWords[] = {"password", "passwd", "pwd", "salt", "result", "auth_key", "data", "key",
                                 "token", "secret", "proof", "iv", "sign", "cert", "word"};
  for (const char* w : kWords)
    if (n.find(w) != std::string::npos) return true;
  return false;
}

void describeInto(const gp::Message& msg, std::string& out, int depth) {
  const gp::Reflection* r = msg.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  // ListFields returns only fields that are set or non-empty, so defaults that were never assigned
  // don't appear.
  r->ListFields(msg, &fields);
  out += msg.GetDescriptor()->name();
  out += "{";
  bool first = true;
  for (const auto* f : fields) {
    if (!first) out += ", ";
    first = false;
    out += f->name();
    out += "=";
    // Checked before the repeated case, so a hidden list doesn't reveal its item count either.
    if (f->type() == gp::FieldDescriptor::TYPE_BYTES || (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING &&
                                                         secretName(f->name()))) {
      out += "<hidden>";
      continue;
    }
    // Must come before the switch, whose getters accept singular fields only.
    if (f->is_repeated()) {
      const int n = r->FieldSize(msg, f);
      out.append("[").append(std::to_string(n)).append(" items]");
      continue;
    }
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32: out += std::to_string(r->GetInt32(msg, f)); break;
      case gp::FieldDescriptor::CPPTYPE_INT64: out += std::to_string(r->GetInt64(msg, f)); break;
      case gp::FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(r->GetUInt32(msg, f)); break;
      case gp::FieldDescriptor::CPPTYPE_UINT64: out += std::to_string(r->GetUInt64(msg, f)); break;
      case gp::FieldDescriptor::CPPTYPE_DOUBLE: out += std::to_string(r->GetDouble(msg, f)); break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT: out += std::to_string(r->GetFloat(msg, f)); break;
      case gp::FieldDescriptor::CPPTYPE_BOOL: out += r->GetBool(msg, f) ? "true" : "false"; break;
      case gp::FieldDescriptor::CPPTYPE_ENUM: out += r->GetEnum(msg, f)->name(); break;
      case gp::FieldDescriptor::CPPTYPE_STRING: out.append("\"").append(r->GetString(msg, f)).append("\""); break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        // The outermost message has depth 0, so three nested levels are written out and a fourth
        // becomes "{...}".
        if (depth < 3) describeInto(r->GetMessage(msg, f), out, depth + 1);
        else out += "{...}";
        break;
    }
  }
  out += "}";
}
}  // namespace

std::shared_ptr<gp::Message> newMessage(int32_t typeId) {
  const auto& t = table();
  auto it = t.find(typeId);
  if (it == t.end()) return nullptr;
  // The table's prototype is shared and stays untouched; New() makes a separate object that the
  // caller owns.
  return std::shared_ptr<gp::Message>(it->second->New());
}

std::shared_ptr<gp::Message> parse(int32_t typeId, const uint8_t* data, size_t len, std::string* error) {
  auto m = newMessage(typeId);
  if (!m) {
    if (error) *error = "no message class has type id " + std::to_string(typeId);
    return nullptr;
  }
  // Also fails when a required field is missing, not only on malformed bytes.
  if (!m->ParseFromArray(data, static_cast<int>(len))) {
    if (error) *error = "cannot parse " + m->GetDescriptor()->name();
    return nullptr;
  }
  return m;
}

int32_t typeIdOf(const gp::Message& msg) {
  const gp::FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName("message_type");
  // Zero stands for a class without an int32 message_type field.
  if (!f || f->cpp_type() != gp::FieldDescriptor::CPPTYPE_INT32) return 0;
  return msg.GetReflection()->GetInt32(msg, f);
}

std::string describe(const gp::Message& msg) {
  std::string out;
  describeInto(msg, out, 0);
  return out;
}

}  // namespace messageregistry
