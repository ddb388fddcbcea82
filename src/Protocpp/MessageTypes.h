#pragma once
// Type ids: every message of tavikdesk.proto is named on the wire by the default of its
// `message_type` field. These look-ups give the class to parse a frame's payload with.

#include <cstdint>
#include <memory>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

class VLTDescriptor;

namespace message {

// The generated class of a type id; nullptr for an id that no message of the schema carries.
const google::protobuf::Descriptor* descriptorForTypeId(int32_t typeId);
// A new, empty generated message of a type id, or nullptr.
std::unique_ptr<google::protobuf::Message> newMessageForTypeId(int32_t typeId);

}  // namespace message

// The twin class of a type id, or nullptr.
const VLTDescriptor* VLTDescriptorForTypeId(int32_t typeId);
