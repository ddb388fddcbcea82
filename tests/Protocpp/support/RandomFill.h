#pragma once
// Random messages for the round-trip and robustness tests, filled through reflection.

#include <google/protobuf/message.h>

#include <random>
#include <string>

#include "Protocpp/VLTMessage.h"

namespace schema_data {

// Fills a generated message: each singular field present with probability 1/2, lists of
// 0 to 3 elements, nested messages to `depth` levels, texts valid UTF-8, enumeration
// values declared ones.
void randomFill(google::protobuf::Message& m, std::mt19937& rng, int depth = 3);
// The same for a twin, through its generic accessors.
void randomFill(VLTMessage& m, std::mt19937& rng, int depth = 3);

// Empty when both hold the same fields with the same presence and values, else the first
// difference.
std::string compareFamilies(const google::protobuf::Message& generated, VLTMessage& twin);

const VLTDescriptor* twinFor(const google::protobuf::Descriptor* d);

}  // namespace schema_data
