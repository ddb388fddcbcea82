#include "Utils/QZUtils.h"

#include <cmath>
#include <ctime>

#include "platform/crypto.h"
#include "platform/text.h"

void QZUtils::convertInt(int32_t value, uint8_t* bytes) {
  if (bytes == nullptr) return;
  int32_t v = value;
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(v % 256);  // truncating remainder, low 8 bits
    v /= 256;
  }
}

int32_t QZUtils::randBytes(uint8_t* buffer, int32_t count) {
  if (count < 0 || (buffer == nullptr && count > 0)) return -1;
  return platform::randomBytes(buffer, static_cast<size_t>(count)) ? 0 : -1;
}

namespace {

// Finds the first value that JSON text can't carry; empty when there is none.
std::string invalidJsonValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(j.get<double>()))
        return std::isnan(j.get<double>()) ? "Invalid number value (NaN) in JSON write"
                                           : "Invalid number value (infinite) in JSON write";
      return {};
    case nlohmann::json::value_t::binary:
      return "Invalid type in JSON write (binary data)";
    case nlohmann::json::value_t::object:
      for (const auto& [key, value] : j.items()) {
        (void)key;
        if (auto err = invalidJsonValue(value); !err.empty()) return err;
      }
      return {};
    case nlohmann::json::value_t::array:
      for (const auto& value : j)
        if (auto err = invalidJsonValue(value); !err.empty()) return err;
      return {};
    default:
      return {};
  }
}

std::string jsonError(long code, const std::string& reason) { return std::to_string(code) + "-" + reason; }

}  // namespace

std::string QZUtils::dictionaryToJsonString(const nlohmann::json& dictionary) {
  if (!dictionary.is_object() && !dictionary.is_array())
    return jsonError(kJsonWriteInvalidError, "Invalid top-level type in JSON write");
  if (auto err = invalidJsonValue(dictionary); !err.empty()) return jsonError(kJsonWriteInvalidError, err);
  try {
    return dictionary.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return jsonError(kJsonWriteInvalidError, e.what());
  }
}

bool QZUtils::judgeAppIsExistInArray(const nlohmann::json& array, const std::string& appName) {
  if (!array.is_array()) return false;
  for (const auto& element : array) {
    if (!element.is_object()) continue;
    auto it = element.find("app_name");
    if (it != element.end() && it->is_string() && it->get_ref<const std::string&>() == appName) return true;
  }
  return false;
}

std::string QZUtils::getCurrentDate() {
  return platform::formatLocalTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
}

void QZUtils::hexString(const uint8_t* input, int inputSize, char* outdata, int outSiz) {
  if (input == nullptr || outdata == nullptr || inputSize <= 0 || outSiz <= 1) return;
  static const char kDigits[] = "0123456789ABCDEF";
  int pos = 0;
  for (int i = 0; i < inputSize && pos + 3 <= outSiz; ++i) {
    outdata[pos++] = kDigits[input[i] >> 4];
    outdata[pos++] = kDigits[input[i] & 0x0F];
  }
  outdata[pos] = '\0';
}

std::string QZUtils::arrayToString(const nlohmann::json& array) {
  std::string text;
  if (!array.is_array()) return text;
  for (const auto& element : array) {
    text += '\n';
    text += element.is_string() ? element.get_ref<const std::string&>()
                                : element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return text;
}
