// libFuzzer target: the property-list reader (binary, XML and old-style text, detected from the
// content). What it reads must write out as XML and binary and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Utils/VLPropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  auto value = VLPropertyList::parse(content);
  if (!value) return 0;
  // Old-style text keeps only strings; the two libplist forms must carry the value whole.
  // Compared as text: a real that is not a number never equals itself.
  const auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  if (auto bin = VLPropertyList::binaryData(*value)) {
    auto again = VLPropertyList::parse(*bin);
    if (!again || text(*again) != text(*value)) std::abort();
  }
  if (auto xml = VLPropertyList::xmlData(*value)) {
    auto again = VLPropertyList::parse(*xml);
    if (!again || text(*again) != text(*value)) std::abort();
  }
  (void)VLPropertyList::oldStyleText(*value, "(null)");
  return 0;
}
