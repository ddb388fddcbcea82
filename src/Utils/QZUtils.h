#pragma once
// Small stateless byte, JSON and date helpers shared by the protocol, backup and screens.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class QZUtils {
 public:
  QZUtils() = delete;

  // Writes 4 bytes: four times, the truncating remainder of the running value by 256 (its
  // low 8 bits), then the value divided by 256 toward zero. For values >= 0 this is the
  // 32-bit little-endian form. `bytes` must hold at least 4 bytes.
  static void convertInt(int32_t value, uint8_t* bytes);

  // Fills `count` bytes from the secure random source. Returns 0 on success and a non-zero
  // status when the source fails (or the arguments are unusable); check it.
  static int32_t randBytes(uint8_t* buffer, int32_t count);

  // Pretty-printed JSON text of a dictionary (or list). When the value can't be written as
  // JSON (non-finite number, raw bytes, invalid UTF-8 text) the text "<code>-<reason>".
  static std::string dictionaryToJsonString(const nlohmann::json& dictionary);

  // True as soon as an element of the list has "app_name" equal to appName.
  static bool judgeAppIsExistInArray(const nlohmann::json& array, const std::string& appName);

  // Current local date and time as "yyyy-MM-dd HH:mm:ss".
  static std::string getCurrentDate();

  // Writes two uppercase hex digits per input byte while the pair and a terminating zero
  // still fit into outSiz bytes, then the terminating zero. Writes nothing when inputSize
  // <= 0 or outSiz <= 1.
  static void hexString(const uint8_t* input, int inputSize, char* outdata, int outSiz);

  // "" followed by "\n<element>" for each element (so a non-empty result starts with a
  // line feed). Text elements appear as they are, others as their JSON text.
  static std::string arrayToString(const nlohmann::json& array);

  // Status code of the error text of dictionaryToJsonString.
  static constexpr long kJsonWriteInvalidError = 3852;
};
