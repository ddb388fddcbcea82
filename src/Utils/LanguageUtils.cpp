/*
 * Chooses the string key for a count by the plural rule of a language, and holds a few helpers for
 * locale names, durations and byte sizes. simplePlural reduces the language code to its base,
 * picks a rule function by the first test that matches, and hands the remaining languages to
 * splitSimplePluralMethod. The rules return a key, not a text: the bare key or the key with a
 * suffix such as _FEW, which the caller still has to look up. The current language comes from
 * BundleEx; the rules themselves keep no state.
 */
#include "Utils/LanguageUtils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "Utils/BundleEx.h"
#include "platform/text.h"

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
// rfind limited to position 0 can only match at the start, so the rest of the string is not
// searched.
bool beginsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool isOneOf(int64_t n, std::initializer_list<int64_t> values) {
  for (int64_t v : values)
    if (n == v) return true;
  return false;
}
bool isOneOf(const std::string& s, std::initializer_list<const char*> values) {
  for (const char* v : values)
    if (s == v) return true;
  return false;
}

// The part of L before its first "-", followed by "-" (fr-CA -> fr-, en -> en-).
std::string baseOf(const std::string& language) { return language.substr(0, language.find('-')) + "-"; }

// The number formed by the last one or two characters of n written in decimal.
int64_t lastDigits(int64_t n, size_t count) {
  // Works on the written number: 1234 with count 2 gives 34, and 105 gives "05", so 5. A minus
  // sign is a character too: -5 gives 5 for one character but -5 for two.
  std::string text = std::to_string(n);
  if (text.size() > count) text = text.substr(text.size() - count);
  return std::strtoll(text.c_str(), nullptr, 10);
}
int64_t lastDigit(int64_t n) { return lastDigits(n, 1); }
int64_t lastTwoDigits(int64_t n) { return lastDigits(n, 2); }
bool between(int64_t n, int64_t low, int64_t high) { return n >= low && n <= high; }

// There is no suffix for the singular: the bare key serves as that form, and also as the result
// when a rule has no better match. The string tables must use exactly these endings.
std::string zero(const std::string& k) { return k + "_ZERO"; }
std::string two(const std::string& k) { return k + "_TWO"; }
std::string few(const std::string& k) { return k + "_FEW"; }
std::string many(const std::string& k) { return k + "_MANY"; }
std::string other(const std::string& k) { return k + "_OTHER"; }

}  // namespace

// preferredLocalizations() falls back to "en", so front() has an element to return.
std::string LanguageUtils::currentLanguage() { return BundleEx::mainBundle().preferredLocalizations().front(); }

bool LanguageUtils::isMirrorFlipLanguage() { return isMirrorFlipLanguage(currentLanguage()); }

// The prefix test covers a bare code such as "fa", which has no hyphen for the first test to find;
// "fa-IR" passes both.
bool LanguageUtils::isMirrorFlipLanguage(const std::string& l) {
  if (l.empty()) return false;
  for (const char* rtl : {"ar", "fa", "he", "ur"}) {
    if (contains(l, (std::string(rtl) + "-").c_str()) || beginsWith(l, rtl)) return true;
  }
  return false;
}

bool LanguageUtils::isUrduLanguage() { return isUrduLanguage(currentLanguage()); }

bool LanguageUtils::isUrduLanguage(const std::string& l) { return contains(l, "ur-") || beginsWith(l, "ur"); }

std::string LanguageUtils::simplePlural(uint64_t count, const std::string& key) {
  return simplePlural(count, key, currentLanguage());
}

// The tests run in order and the first match wins. baseOf ends in a hyphen even for a bare code,
// so "en" and "en-US" both compare as "en-".
std::string LanguageUtils::simplePlural(uint64_t count, const std::string& key, const std::string& l) {
  // The count is read as signed: counts above the signed range behave as negative ones.
  const int64_t n = static_cast<int64_t>(count);
  const std::string b = baseOf(l);
  if (isOneOf(b, {"zh-", "ja-", "vi-", "id-", "th-", "ms-", "ko-", "my-", "bo-", "km-", "lo-", "jv-"}))
    return oneKindOfSimplePluralCountry(key);
  // The script is lost in the base, so Uzbek is tested on the full code: uz-Latn has two forms
  // here, while uz-Cyrl matches no test and ends up with the plain key.
  if (isOneOf(b, {"en-", "es-", "pt-", "de-", "it-", "sv-", "nb-", "da-", "el-", "bg-", "fi-", "et-", "tr-", "nl-",
                  "ca-", "ur-", "hu-"}) ||
      beginsWith(l, "uz-Latn"))
    return twoKindOfSimplePluralCountry(key, n);
  if (contains(l, "fr")) return franceSimplePluralCountry(key, n);
  if (b == "cs-" || b == "sk-") return csSimplePluralCountry(key, n);
  if (contains(b, "pl")) return plSimplePluralCountry(key, n);
  if (contains(b, "ro")) return roSimplePluralCountry(key, n);
  if (contains(b, "mk")) return mkSimplePluralCountry(key, n);
  if (contains(b, "lv")) return lvSimplePluralCountry(key, n);
  if (contains(b, "lt")) return ltSimplePluralCountry(key, n);
  if (contains(b, "sl")) return slSimplePluralCountry(key, n);
  if (b == "sr-" || b == "bs-") return srSimplePluralCountry(key, n);
  if (contains(b, "uk")) return ukSimplePluralCountry(key, n);
  return splitSimplePluralMethod(key, n, l);
}

// Second half of the choice, reached when simplePlural found no rule. The searches are
// case-sensitive: "kk-Arab" does not contain "ar" because of its capital A, and so gets to its own
// test. A language without a rule gets the plain key for every count.
std::string LanguageUtils::splitSimplePluralMethod(const std::string& key, int64_t n, const std::string& l) {
  const std::string b = baseOf(l);
  if (contains(l, "ar")) return arSimplePluralCountry(key, n);
  if (isOneOf(b, {"fa-", "hi-", "si-", "bn-"})) return faSimplePluralCountry(key, n);
  if (contains(l, "he")) return heSimplePluralCountry(key, n);
  if (contains(l, "eu") || contains(l, "gl")) return euSimplePluralCountry(key, n);
  if (contains(l, "az")) return azSimplePluralCountry(key, n);
  if (contains(l, "ka")) return kaSimplePluralCountry(key, n);
  if (contains(l, "be")) return beSimplePluralCountry(key, n);
  if (contains(l, "kk-Arab")) return kkSimplePluralCountry(key, n);
  if (contains(l, "fil")) return filSimplePluralCountry(key, n);
  if (contains(l, "ru")) return ruSimplePluralCountry(key, n);
  return key;
}

std::string LanguageUtils::oneKindOfSimplePluralCountry(const std::string& key) { return key; }

// Zero takes the _OTHER form along with 2 and above.
std::string LanguageUtils::twoKindOfSimplePluralCountry(const std::string& k, int64_t n) {
  return n == 1 ? k : other(k);
}

// Zero shares the bare key with 1; the other form starts at 2.
std::string LanguageUtils::franceSimplePluralCountry(const std::string& k, int64_t n) {
  return n >= 2 ? other(k) : k;
}

// Only the whole number counts here, not its last digit: 3 takes _FEW, but 23 and 0 take _OTHER.
std::string LanguageUtils::csSimplePluralCountry(const std::string& k, int64_t n) {
  if (n == 1) return k;
  if (between(n, 2, 4)) return few(k);
  return other(k);
}

// The singular is tested on the whole number and _FEW on the last digit, so 1 gives the bare key,
// 21 gives _OTHER and 22 gives _FEW.
std::string LanguageUtils::plSimplePluralCountry(const std::string& k, int64_t n) {
  if (n == 1) return k;
  if (between(lastDigit(n), 2, 4)) return few(k);
  return other(k);
}

std::string LanguageUtils::roSimplePluralCountry(const std::string& k, int64_t n) {
  if (n <= 100) {
    if (n == 1) return k;
    if (between(n, 2, 19)) return few(k);
    if (between(n, 20, 100)) return other(k);
    return k;  // 0 and negative counts
  }
  // Above 100 the last two digits decide: 119 gives 19 and _FEW, 120 gives 20 and _OTHER, 200
  // gives 0 and _OTHER, and 101 gives 1 and the bare key.
  const int64_t d = lastTwoDigits(n);
  if (between(d, 2, 19)) return few(k);
  if (between(d, 20, 99) || d == 0) return other(k);
  return k;
}

std::string LanguageUtils::mkSimplePluralCountry(const std::string& k, int64_t n) {
  return lastDigit(n) == 1 ? k : other(k);
}

// Zero has a form of its own, while 10 or 20, which also end in 0, take _OTHER.
std::string LanguageUtils::lvSimplePluralCountry(const std::string& k, int64_t n) {
  if (lastDigit(n) == 1) return k;
  if (n == 0) return zero(k);
  return other(k);
}

std::string LanguageUtils::ltSimplePluralCountry(const std::string& k, int64_t n) {
  if (lastDigit(n) == 1) return k;
  if (n % 10 == 0 || between(n, 10, 20)) return few(k);
  return other(k);
}

std::string LanguageUtils::slSimplePluralCountry(const std::string& k, int64_t n) {
  // Numbers of one or two characters are judged whole, longer ones by their last digit: 13 stays
  // 13 and takes _OTHER, 103 becomes 3 and takes _FEW.
  const int64_t v = std::to_string(n).size() < 3 ? n : lastDigit(n);
  if (v == 1) return k;
  if (v == 2) return two(k);
  if (v == 3 || v == 4) return few(k);
  return other(k);
}

std::string LanguageUtils::srSimplePluralCountry(const std::string& k, int64_t n) {
  if (n <= 100) {
    if (isOneOf(n, {1, 21, 31, 41, 51, 61, 71, 81})) return k;
    if (isOneOf(n, {2, 3, 4, 22, 23, 24, 32, 33, 34, 42, 43, 44, 52, 53, 54, 62})) return few(k);
    if (n == 0 || between(n, 5, 19) || n == 100) return other(k);
    return k;
  }
  if (lastTwoDigits(n) == 1) return k;
  if (n == 102 || n == 1002) return few(k);
  if (n % 100 == 0) return other(k);
  return k;
}

// Looks only at the last digit: 21 gives the bare key, 23 gives _FEW and 25 gives _OTHER.
std::string LanguageUtils::ukSimplePluralCountry(const std::string& k, int64_t n) {
  const int64_t d = lastDigit(n);
  if (d == 1) return k;
  if (between(d, 2, 4)) return few(k);
  return other(k);
}

std::string LanguageUtils::arSimplePluralCountry(const std::string& k, int64_t n) {
  if (n < 100) {
    if (n == 0) return zero(k);
    if (n == 1) return k;
    if (n == 2) return two(k);
    if (between(n, 3, 10)) return few(k);
    return many(k);  // 11 to 99, and negative counts
  }
  // From 100 on, the last two digits decide, and endings 00 to 02 no longer use the zero, one and
  // two forms: 2 gives _TWO but 102 gives _OTHER. 103 gives _FEW and 111 gives _MANY.
  const int64_t d = lastTwoDigits(n);
  if (between(d, 0, 2)) return other(k);
  if (between(d, 3, 10)) return few(k);
  return many(k);
}

std::string LanguageUtils::faSimplePluralCountry(const std::string& k, int64_t n) {
  return n == 0 || n == 1 ? k : other(k);
}

std::string LanguageUtils::heSimplePluralCountry(const std::string& k, int64_t n) {
  if (n == 1) return k;
  if (n == 2) return two(k);
  // Must come before the range test, since 10 lies within 3 to 17 and would otherwise take _OTHER.
  // Zero also ends here.
  if (n % 10 == 0) return many(k);
  if (between(n, 3, 17) || n == 101 || n == 1001) return other(k);
  return k;
}

std::string LanguageUtils::euSimplePluralCountry(const std::string& k, int64_t n) {
  if (n == 1) return k;
  if (between(n, 2, 16) || n == 100 || n == 1000) return other(k);
  return k;
}

// The form depends on particular numbers rather than on size: 3 takes _FEW, 6 takes _MANY and 9
// takes _OTHER, while 5 and everything above 10 take the bare key.
std::string LanguageUtils::azSimplePluralCountry(const std::string& k, int64_t n) {
  if (n == 1) return k;
  if (n == 3 || n == 4) return few(k);
  if (n == 0 || n == 6) return many(k);
  if (n == 9 || n == 10) return other(k);
  return k;
}

std::string LanguageUtils::kaSimplePluralCountry(const std::string& k, int64_t n) {
  if (n == 1) return k;
  if (n == 0 || between(n, 2, 16)) return many(k);
  if (between(n, 21, 36)) return other(k);
  return k;
}

std::string LanguageUtils::beSimplePluralCountry(const std::string& k, int64_t n) {
  if (n < 100) {
    if (isOneOf(n, {1, 21, 31, 41, 51, 61, 71, 81})) return k;
    if (isOneOf(n, {2, 3, 4, 22, 23, 24, 32, 33, 34, 42, 43, 44, 52, 53, 54})) return few(k);
    if (between(n, 5, 19)) return many(k);
    return other(k);
  }
  if (n == 101 || n == 1001) return k;
  if (n == 102 || n == 1002) return few(k);
  if (isOneOf(n, {100, 1000, 10000, 100000, 1000000})) return many(k);
  return other(k);
}

std::string LanguageUtils::kkSimplePluralCountry(const std::string& k, int64_t n) {
  if (n == 1) return k;
  if (n == 0 || between(n, 2, 16)) return other(k);
  return k;
}

// Numbers in neither list, such as 1 or 2, also get the bare key, so only the second list changes
// the result.
std::string LanguageUtils::filSimplePluralCountry(const std::string& k, int64_t n) {
  if (isOneOf(n, {3, 5, 7, 8, 10, 13, 15, 17, 18, 20, 21, 100, 1000, 10000, 100000, 1000000})) return k;
  if (isOneOf(n, {4, 6, 9, 14, 16, 19, 24, 26, 104, 1004})) return other(k);
  return k;
}

// Counts ending in 2 to 4 use _MANY here, where the otherwise equal rule in ukSimplePluralCountry
// uses _FEW; the tables of each language must follow its own suffix.
std::string LanguageUtils::ruSimplePluralCountry(const std::string& k, int64_t n) {
  const int64_t d = lastDigit(n);
  if (d == 1) return k;
  if (between(d, 2, 4)) return many(k);
  return other(k);
}

// ---- VLPsLocalSet ------------------------------------------------------------------------------

bool VLPsLocalSet::isPsLanguage() { return isPsLanguage(LanguageUtils::currentLanguage()); }

bool VLPsLocalSet::isPsLanguage(const std::string& language) { return beginsWith(language, "ps"); }

// The first variable that is set decides, even if it is "C", which gives en_US_POSIX. The
// underscore is kept, so "de_DE.UTF-8" becomes "de_DE" and not the hyphenated form that BundleEx
// uses.
std::string VLPsLocalSet::currentLocaleIdentifier() {
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string id = v;
    if (auto at = id.find_first_of(".@"); at != std::string::npos) id.resize(at);
    if (id.empty() || id == "C" || id == "POSIX") return "en_US_POSIX";
    return id;
  }
  return "en_US_POSIX";
}

// Overwrites the caller's string in either case; its previous value is not read.
void VLPsLocalSet::setPsDateToEnUS(std::string& formatterLocale) {
  formatterLocale = isPsLanguage() ? std::string("en_US") : currentLocaleIdentifier();
}

std::string VLPsLocalSet::getUTCFormateDate(double seconds) {
  // Truncated to a 32-bit integer (out-of-range values are clamped rather than undefined).
  int32_t t = 0;
  // NaN and the infinities skip the conversion and leave 0, which prints as "0 sec".
  if (std::isfinite(seconds)) {
    double c = std::trunc(seconds);
    t = c >= 2147483647.0 ? INT32_MAX : c <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(c);
  }
  // Each unit is a total for the whole time, and the remainders are taken when printing. For 90061
  // seconds that is 1 day, 25 hours, 1501 minutes, which prints "1 days 1 hr 1 min 1 sec". A
  // negative time has no unit above zero, so -90 prints as "-90 sec".
  const int weeks = t / 604800;
  int days = t / 86400;
  int hours = t / 3600;
  int minutes = t / 60;
  int secs = t;
  char buf[128];
  // The largest unit shown is whole; those after it are what the larger units leave.
  if (weeks > 0) {
    std::snprintf(buf, sizeof buf, "%i wk %i days %i hr %i min %i sec", weeks, days % 7, hours % 24, minutes % 60,
                  secs % 60);
  } else if (days > 0) {
    std::snprintf(buf, sizeof buf, "%i days %i hr %i min %i sec", days, hours % 24, minutes % 60, secs % 60);
  } else if (hours > 0) {
    std::snprintf(buf, sizeof buf, "%i hr %i min %i sec", hours, minutes % 60, secs % 60);
  } else if (minutes > 0) {
    std::snprintf(buf, sizeof buf, "%i min %i sec", minutes, secs % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%i sec", secs);
  }
  return buf;
}

std::string VLPsLocalSet::transformedValue(int64_t bytes) {
  double value = static_cast<double>(bytes);
  if (value == 0) return "Zero KB";
  size_t unit = 0;
  // Exactly 1024 stays in the smaller unit, and the second test stops at the last unit name so the
  // index cannot run past the table. 1536 is divided once and prints as 1.50 with the second unit.
  // Negative sizes never enter the loop.
  while (value > 1024 && unit + 1 < platform::kByteUnitCount) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", value, platform::kByteUnits[unit]);
  return buf;
}
