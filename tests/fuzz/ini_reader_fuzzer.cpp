// libFuzzer target for the ini reader: any bytes must either be refused or give a
// dictionary whose written text reads back to the same content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/records/VLIniDictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto dic = VLIniDictionary::initWithData(bytes);
  if (!dic) return 0;
  const std::string text = dic->textContents();
  auto encoded = VLIniDictionary::encodeText(text, dic->encoding());
  if (!encoded) std::abort();  // text that was read must be writable in its own encoding
  auto again = VLIniDictionary::initWithData(*encoded);
  if (!again || again->textContents() != text) std::abort();
  for (const auto& section : dic->sections()) {
    auto keys = dic->allKeysInSection(section);
    if (!keys) std::abort();
    for (const auto& key : *keys)
      if (!dic->valueForKey(key, section)) std::abort();
  }
  return 0;
}
