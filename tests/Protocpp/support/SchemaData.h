#pragma once
// The schema as the message tables list it (tests/Protocpp/data/*.tsv), read independently
// of tavikdesk.proto so that the compiled descriptors can be checked against it.

#include <map>
#include <string>
#include <vector>

namespace schema_data {

struct Field {
  int number = 0;
  std::string label;  // "optional" or "repeated"
  std::string type;   // int32, int64, bool, string, bytes, or an enumeration or message name
  std::string name;
  std::string explicitDefault;  // empty when the schema declares none
  bool hasExplicitDefault = false;
};

struct Message {
  int typeId = 0;
  std::string name;
  std::vector<Field> fields;  // in declaration order
};

struct EnumValue {
  std::string name;
  int number = 0;
};

struct Enum {
  std::string name;
  std::vector<EnumValue> values;  // in listed order
};

const std::vector<Message>& messages();
const std::vector<Enum>& enums();
const Message* messageNamed(const std::string& name);

// Every type id the schema's runs assign, and the ids no message of this file declares.
std::vector<int> allTypeIds();
std::vector<int> leftOutTypeIds();

std::string sourceDir();
std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);  // "10 01 1A" -> bytes; spaces ignored

}  // namespace schema_data
