#pragma once
// Message classes by type id (the default of each message's message_type), and the redacted
// description of a message for the log.

#include <cstdint>
#include <memory>
#include <string>

namespace google::protobuf {
class Message;
}

namespace messageregistry {

// A new, empty message of the class whose type id is typeId; null when none has it.
std::shared_ptr<google::protobuf::Message> newMessage(int32_t typeId);
// Parses payload into the class of typeId; null (and error filled) when it does not parse or no
// class has the id.
std::shared_ptr<google::protobuf::Message> parse(int32_t typeId, const uint8_t* data, size_t len,
                                                 std::string* error = nullptr);
// The message_type value of a message (its own field, or its default).
int32_t typeIdOf(const google::protobuf::Message& msg);
// One-line description for the log. Leaves out every bytes field and every text that could be a
// secret (passwords, handshake data, auth keys, salts, proofs, keys, tokens).
std::string describe(const google::protobuf::Message& msg);

}  // namespace messageregistry
