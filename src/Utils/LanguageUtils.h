#pragma once
// Rules that depend on the interface language L, the first of the application's preferred
// localisations (BundleEx::mainBundle().preferredLocalizations().front()), taken afresh at
// each call: right-to-left layout, Urdu, and which plural form of a text key to look up
// for a count. Each operation also has a form that takes the language explicitly.
//
// Plural keys: for a key K the form's key is K itself (one, or the only form) or K with
// one of the suffixes "_ZERO", "_TWO", "_FEW", "_MANY", "_OTHER".

#include <cstdint>
#include <string>

class LanguageUtils {
 public:
  LanguageUtils() = delete;

  // The interface language L, such as "fr", "fr-CA", "zh-Hans" or "pt-BR".
  static std::string currentLanguage();

  // Arabic, Persian, Hebrew and Urdu read right to left.
  static bool isMirrorFlipLanguage();
  static bool isMirrorFlipLanguage(const std::string& language);
  static bool isUrduLanguage();
  static bool isUrduLanguage(const std::string& language);

  // The key of the plural form of `key` for `count`.
  static std::string simplePlural(uint64_t count, const std::string& key);
  static std::string simplePlural(uint64_t count, const std::string& key, const std::string& language);
  // The second dispatch of simplePlural (the languages its first tests don't cover).
  static std::string splitSimplePluralMethod(const std::string& key, int64_t count, const std::string& language);

  // The rules, one per language group.
  static std::string oneKindOfSimplePluralCountry(const std::string& key);
  static std::string twoKindOfSimplePluralCountry(const std::string& key, int64_t n);
  static std::string franceSimplePluralCountry(const std::string& key, int64_t n);
  static std::string csSimplePluralCountry(const std::string& key, int64_t n);
  static std::string plSimplePluralCountry(const std::string& key, int64_t n);
  static std::string roSimplePluralCountry(const std::string& key, int64_t n);
  static std::string mkSimplePluralCountry(const std::string& key, int64_t n);
  static std::string lvSimplePluralCountry(const std::string& key, int64_t n);
  static std::string ltSimplePluralCountry(const std::string& key, int64_t n);
  static std::string slSimplePluralCountry(const std::string& key, int64_t n);
  static std::string srSimplePluralCountry(const std::string& key, int64_t n);
  static std::string ukSimplePluralCountry(const std::string& key, int64_t n);
  static std::string arSimplePluralCountry(const std::string& key, int64_t n);
  static std::string faSimplePluralCountry(const std::string& key, int64_t n);
  static std::string heSimplePluralCountry(const std::string& key, int64_t n);
  static std::string euSimplePluralCountry(const std::string& key, int64_t n);
  static std::string azSimplePluralCountry(const std::string& key, int64_t n);
  static std::string kaSimplePluralCountry(const std::string& key, int64_t n);
  static std::string beSimplePluralCountry(const std::string& key, int64_t n);
  static std::string kkSimplePluralCountry(const std::string& key, int64_t n);
  static std::string filSimplePluralCountry(const std::string& key, int64_t n);
  static std::string ruSimplePluralCountry(const std::string& key, int64_t n);
};

// Locale helpers for Pashto ("ps") interfaces, which show dates, durations and sizes in
// English.
class VLPsLocalSet {
 public:
  VLPsLocalSet() = delete;

  static bool isPsLanguage();
  static bool isPsLanguage(const std::string& language);

  // The locale for a date formatter: "en_US" when the interface is Pashto, otherwise the
  // user's current locale. Sets `formatterLocale` to it.
  static void setPsDateToEnUS(std::string& formatterLocale);
  // The user's current locale identifier from the environment ("fr_FR"; "en_US_POSIX" for
  // the C locale).
  static std::string currentLocaleIdentifier();

  // "1 wk 1 days 1 hr 1 min 1 sec" style text of a duration in seconds.
  static std::string getUTCFormateDate(double seconds);
  // "1.50 KB" style text of a byte count; "Zero KB" for 0.
  static std::string transformedValue(int64_t bytes);
};
