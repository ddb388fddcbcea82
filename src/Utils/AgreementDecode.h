#pragma once
// Lenient Base64 decoding of a text, used for the bundled privacy-policy documents.

#include <optional>
#include <string_view>

#include "platform/crypto.h"

class AgreementDecode {
 public:
  AgreementDecode() = delete;

  // The bytes that the text spells in standard Base64. Characters outside the alphabet
  // (line breaks, "=") are skipped; the output length follows from the text's length and
  // its trailing "=". Nothing for an empty text or when no byte would result.
  static std::optional<platform::Bytes> decode(std::string_view text);
};
