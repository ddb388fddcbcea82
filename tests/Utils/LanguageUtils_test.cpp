/*
 * Checks plural suffixes, right-to-left detection and the text made for durations and byte sizes,
 * through static calls on LanguageUtils and VLPsLocalSet. The larger tests loop over a table of
 * inputs and expected text and stream the input into the failure message, so a broken row names
 * itself. The language is passed in as a tag, except in one test that sets the LANGUAGE
 * environment variable and lets the helpers work out the current language.
 */
#include "Utils/LanguageUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// One row of the plural table. The count is unsigned, so a negative number appears as its wrapped
// value, such as UINT64_MAX for -1.
struct PluralCase {
  const char* language;
  uint64_t count;
  const char* suffix;  // "" = the key itself
};

TEST(LanguageUtilsTest, PluralFormsByLanguageAndCount) {
  // Counts such as 11, 21, 102 and 111 tell rules on the last digit from rules on the last two.
  // Arabic 105 gives _FEW like 7, and 111 gives _MANY like 11, yet 102 gives _OTHER where 2 gives
  // _TWO, so 2 is matched as a whole number and the ranges by remainder. The full tag matters too:
  // kk-Arab has rules, while plain kk falls back to the key.
  const PluralCase cases[] = {
      // French and its variants: 0 and 1 singular.
      {"fr-CA", 1, ""}, {"fr-CA", 0, ""}, {"fr-CA", 2, "_OTHER"}, {"fr", 100, "_OTHER"},
      // Two forms.
      {"pt-BR", 1, ""}, {"pt-BR", 0, "_OTHER"}, {"pt-BR", 5, "_OTHER"}, {"en", 1, ""}, {"en", 2, "_OTHER"},
      {"uz-Latn", 1, ""}, {"uz-Latn", 3, "_OTHER"}, {"ur", 2, "_OTHER"},
      // One form.
      {"zh-Hans", 0, ""}, {"zh-Hans", 1, ""}, {"zh-Hans", 7, ""}, {"ja", 1000, ""},
      // Russian: 2-4 use MANY, not FEW.
      {"ru", 1, ""}, {"ru", 21, ""}, {"ru", 11, ""}, {"ru", 2, "_MANY"}, {"ru", 3, "_MANY"}, {"ru", 4, "_MANY"},
      {"ru", 12, "_MANY"}, {"ru", 22, "_MANY"}, {"ru", 5, "_OTHER"}, {"ru", 25, "_OTHER"},
      // Czech and Slovak.
      {"cs", 1, ""}, {"cs", 3, "_FEW"}, {"cs", 5, "_OTHER"}, {"sk", 3, "_FEW"}, {"sk", 5, "_OTHER"},
      {"cs", 22, "_OTHER"},
      // Polish.
      {"pl", 1, ""}, {"pl", 12, "_FEW"}, {"pl", 22, "_FEW"}, {"pl", 11, "_OTHER"}, {"pl", 25, "_OTHER"},
      // Arabic.
      {"ar", 0, "_ZERO"}, {"ar", 1, ""}, {"ar", 2, "_TWO"}, {"ar", 7, "_FEW"}, {"ar", 11, "_MANY"},
      {"ar", 100, "_OTHER"}, {"ar", 102, "_OTHER"}, {"ar", 105, "_FEW"}, {"ar", 110, "_FEW"}, {"ar", 111, "_MANY"},
      // Hebrew.
      {"he", 1, ""}, {"he", 2, "_TWO"}, {"he", 20, "_MANY"}, {"he", 0, "_MANY"}, {"he", 5, "_OTHER"},
      {"he", 101, "_OTHER"}, {"he", 18, ""},
      // Persian group.
      {"fa", 0, ""}, {"fa", 1, ""}, {"fa", 2, "_OTHER"}, {"hi", 0, ""}, {"hi", 1, ""}, {"hi", 2, "_OTHER"},
      {"bn-IN", 3, "_OTHER"},
      // Serbian and Bosnian.
      {"sr", 20, ""}, {"sr", 62, "_FEW"}, {"sr", 63, ""}, {"sr", 200, "_OTHER"}, {"sr", 21, ""}, {"sr", 7, "_OTHER"},
      {"sr", 100, "_OTHER"}, {"sr", 101, ""}, {"sr", 102, "_FEW"}, {"bs", 3, "_FEW"},
      // Romanian.
      {"ro", 1, ""}, {"ro", 0, ""}, {"ro", 19, "_FEW"}, {"ro", 20, "_OTHER"}, {"ro", 100, "_OTHER"},
      {"ro", 101, ""}, {"ro", 102, "_FEW"}, {"ro", 120, "_OTHER"}, {"ro", 200, "_OTHER"},
      // Macedonian, Latvian, Lithuanian, Slovenian, Ukrainian.
      {"mk", 11, ""}, {"mk", 12, "_OTHER"}, {"lv", 0, "_ZERO"}, {"lv", 21, ""}, {"lv", 5, "_OTHER"},
      {"lt", 1, ""}, {"lt", 11, ""}, {"lt", 10, "_FEW"}, {"lt", 12, "_FEW"}, {"lt", 30, "_FEW"},
      {"lt", 22, "_OTHER"}, {"sl", 2, "_TWO"}, {"sl", 3, "_FEW"}, {"sl", 12, "_OTHER"}, {"sl", 102, "_TWO"},
      {"sl", 101, ""}, {"uk", 1, ""}, {"uk", 3, "_FEW"}, {"uk", 5, "_OTHER"},
      // Second dispatch.
      {"eu", 1, ""}, {"eu", 16, "_OTHER"}, {"eu", 17, ""}, {"gl", 100, "_OTHER"}, {"az", 3, "_FEW"},
      {"az", 6, "_MANY"}, {"az", 9, "_OTHER"}, {"az", 7, ""}, {"ka", 0, "_MANY"}, {"ka", 22, "_OTHER"},
      {"ka", 17, ""}, {"be", 21, ""}, {"be", 54, "_FEW"}, {"be", 62, "_OTHER"}, {"be", 15, "_MANY"},
      {"be", 1000, "_MANY"}, {"be", 102, "_FEW"}, {"be", 200, "_OTHER"}, {"kk-Arab", 0, "_OTHER"},
      {"kk-Arab", 1, ""}, {"kk-Arab", 17, ""}, {"fil", 3, ""}, {"fil", 4, "_OTHER"}, {"fil", 2, ""},
      // No rule: the key for every count.
      {"hr", 1, ""}, {"hr", 2, ""}, {"hr", 5, ""}, {"kk", 0, ""}, {"kk", 2, ""},
      // Counts beyond the signed range are negative counts.
      {"fr", UINT64_MAX, ""}, {"ar", UINT64_MAX, "_MANY"}, {"en", UINT64_MAX, "_OTHER"},
  };
  for (const auto& c : cases) {
    // The result is the key with the suffix appended: "ar" with 2 gives
    // IDS_COMMON_PROMPT_COPY_TWO.
    EXPECT_EQ(LanguageUtils::simplePlural(c.count, "IDS_COMMON_PROMPT_COPY", c.language),
              std::string("IDS_COMMON_PROMPT_COPY") + c.suffix)
        << c.language << " " << c.count;
  }
}

TEST(LanguageUtilsTest, RightToLeftAndUrdu) {
  // "zh-ar-x" carries "ar" in the middle, so the match isn't tied to the start of the tag.
  for (const char* l : {"ar", "he-IL", "ur", "fa-IR", "zh-ar-x"}) EXPECT_TRUE(LanguageUtils::isMirrorFlipLanguage(l)) << l;
  for (const char* l : {"en", "", "fr", "pt-BR"}) EXPECT_FALSE(LanguageUtils::isMirrorFlipLanguage(l)) << l;
  EXPECT_TRUE(LanguageUtils::isUrduLanguage("ur"));
  EXPECT_TRUE(LanguageUtils::isUrduLanguage("ur-IN"));
  EXPECT_FALSE(LanguageUtils::isUrduLanguage("ar"));
  EXPECT_TRUE(VLPsLocalSet::isPsLanguage("ps-AF"));
  EXPECT_FALSE(VLPsLocalSet::isPsLanguage("pt"));
}

TEST(LanguageUtilsTest, CurrentLanguageComesFromTheApplicationsLocalisations) {
  // The application ships English tables; with nothing else matching, English rules apply.
  setenv("LANGUAGE", "xx", 1);
  EXPECT_EQ(LanguageUtils::currentLanguage(), "en");
  // With no language argument the current language decides, here "en", so 2 takes _OTHER.
  EXPECT_EQ(LanguageUtils::simplePlural(2, "K"), "K_OTHER");
  EXPECT_FALSE(LanguageUtils::isMirrorFlipLanguage());
  // A start value that is no locale identifier shows that the call really wrote to the string.
  std::string locale = "unset";
  VLPsLocalSet::setPsDateToEnUS(locale);
  EXPECT_EQ(locale, VLPsLocalSet::currentLocaleIdentifier());
  // The checks above are EXPECTs, so a failed one still reaches this line and "xx" doesn't leak
  // into later tests.
  unsetenv("LANGUAGE");
}

TEST(VLPsLocalSetTest, DurationText) {
  // Units are split off from weeks down, leading zero units are dropped, and once one is printed
  // the smaller ones follow even at zero. So 3600 keeps "0 min 0 sec", while 61 starts at minutes.
  // Fractions are cut, not rounded (59.9 gives 59), and a negative value stays in plain seconds.
  // The huge value is held to INT32_MAX: 2147483647 seconds is 3550 weeks and 443647 seconds,
  // which make up the rest of that text.
  const std::pair<double, const char*> cases[] = {
      {90061, "1 days 1 hr 1 min 1 sec"}, {59.9, "59 sec"}, {3600, "1 hr 0 min 0 sec"},
      {694861, "1 wk 1 days 1 hr 1 min 1 sec"}, {0, "0 sec"}, {61, "1 min 1 sec"}, {604800, "1 wk 0 days 0 hr 0 min 0 sec"},
      {-90, "-90 sec"}, {1e300, "3550 wk 5 days 3 hr 14 min 7 sec"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(VLPsLocalSet::getUTCFormateDate(seconds), text) << seconds;
}

TEST(VLPsLocalSetTest, SizeText) {
  // A value moves to the next unit when it exceeds 1024, not when it reaches it: 1024 stays in
  // bytes, and 1025 / 1024 rounds to 1.00 KB. Zero has a text of its own, and negative sizes
  // aren't scaled here.
  const std::pair<int64_t, const char*> cases[] = {
      {1024, "1024.00 bytes"}, {1025, "1.00 KB"}, {1536, "1.50 KB"}, {-5, "-5.00 bytes"}, {0, "Zero KB"},
      {1, "1.00 bytes"}, {3LL * 1024 * 1024 * 1024, "3.00 GB"}, {INT64_MAX, "8.00 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(VLPsLocalSet::transformedValue(bytes), text) << bytes;
}

}  // namespace
