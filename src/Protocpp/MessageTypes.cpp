/*
 * Maps the numeric type id of a message to its generated class and to its twin descriptor. Each of
 * the two maps is built once, on the first look-up, from the default value of the type field, and
 * is only read afterwards.
 */
#include "Protocpp/MessageTypes.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <unordered_map>

#include "Protocpp/tavikdesk.pb.h"
#include "Protocpp/tavikdesk.vlt.h"

namespace {

// Reads the id from the schema, so no message instance is needed; 0 stands for a message without
// the field.
int32_t typeIdOf(const google::protobuf::Descriptor* d) {
  const auto* f = d->FindFieldByName("message_type");
  return f ? f->default_value_int32() : 0;
}

const std::unordered_map<int32_t, const google::protobuf::Descriptor*>& generatedByTypeId() {
  static const auto map = [] {
    std::unordered_map<int32_t, const google::protobuf::Descriptor*> m;
    const auto* file = message::StreamRequest::descriptor()->file();
    // emplace keeps the first message registered under an id.
    for (int i = 0; i < file->message_type_count(); ++i) m.emplace(typeIdOf(file->message_type(i)), file->message_type(i));
    return m;
  }();
  return map;
}

}  // namespace

namespace message {

const google::protobuf::Descriptor* descriptorForTypeId(int32_t typeId) {
  const auto& m = generatedByTypeId();
  auto it = m.find(typeId);
  return it == m.end() ? nullptr : it->second;
}

std::unique_ptr<google::protobuf::Message> newMessageForTypeId(int32_t typeId) {
  const auto* d = descriptorForTypeId(typeId);
  if (d == nullptr) return nullptr;
  // The prototype stays with the factory; New gives a separate object that the caller owns.
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

}  // namespace message

const VLTDescriptor* VLTDescriptorForTypeId(int32_t typeId) {
  static const auto map = [] {
    std::unordered_map<int32_t, const VLTDescriptor*> m;
    for (const auto* d : VLTTavikdeskAllDescriptors()) {
      auto index = d->indexOfProperty("messageType");
      // Descriptors without the property get no entry.
      if (index) m.emplace(static_cast<int32_t>(d->field(*index).defaultNumber), d);
    }
    return m;
  }();
  auto it = map.find(typeId);
  return it == map.end() ? nullptr : it->second;
}
