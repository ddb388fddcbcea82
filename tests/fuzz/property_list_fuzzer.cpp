// libFuzzer target: the property-list reader (binary, XML and old-style text, detected from the
// content), and its two libplist writers.
//
// - A value that read is writable exactly when no key and no text of it holds a zero byte (a
//   property-list text ends at one; the old-style notation can spell one as an escape). A
//   writable value writes out as binary and as XML, and each reads back the same; a value that
//   is not writable is refused by both writers, never written cut.
// - The old-style text of any value is written without fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Utils/VLPropertyList.h"

namespace {

bool writable(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') == std::string::npos;
  if (value.is_array()) {
    for (const auto& item : value)
      if (!writable(item)) return false;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key().find('\0') != std::string::npos || !writable(*it)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  auto value = VLPropertyList::parse(content);
  if (!value) return 0;
  // Compared as text: a real that is not a number never equals itself.
  const auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  const auto bin = VLPropertyList::binaryData(*value);
  const auto xml = VLPropertyList::xmlData(*value);
  if (!writable(*value)) {
    if (bin || xml) std::abort();
  } else {
    if (!bin || !xml) std::abort();
    auto fromBin = VLPropertyList::parse(*bin);
    if (!fromBin || text(*fromBin) != text(*value)) std::abort();
    auto fromXml = VLPropertyList::parse(*xml);
    if (!fromXml || text(*fromXml) != text(*value)) std::abort();
  }
  (void)VLPropertyList::oldStyleText(*value, "(null)");
  return 0;
}
