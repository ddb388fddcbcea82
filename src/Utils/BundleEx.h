#pragma once
// The application's localised texts and the run-time language switch.
//
// String tables live in the resources folder as
//   <resources>/strings/<language>/<table>.json
// each a flat JSON object of key -> text (keys mostly begin with IDS_). A lookup without a
// table name searches every table of the language, so each part of the application keeps
// its own file (strings/en/common.json, strings/en/filemanager.json, ...).
//
// The language of the texts is the first of the application's localisations that the
// user prefers (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), else English. After
// BundleEx::setNewLanguage(code) the lookups go through that language's tables instead.
// One key has one text: when two definitions of a key differ (in two tables or in one), the
// first in file-name order stays, the other is refused and logged as an error, and
// conflictingKeys names the key.
// A key that the chosen language lacks falls back to English, then to the default value
// given by the caller, then to the key itself.
//
// The resources folder is TAVIK_RESOURCES_DIR when set, else "resources" beside or above
// the executable, else the source tree's resources folder.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class BundleEx {
 public:
  // The main bundle: the application's own string tables.
  static BundleEx& mainBundle();

  // The text of `key`: from the attached language when a switch attached one, otherwise
  // from the ordinary lookup. `table` names one table ("" = all of the language's tables).
  std::string localizedStringForKey(const std::string& key, const std::string& value = std::string(),
                                    const std::string& table = std::string());

  // Switches the interface texts to `code` (a localisation such as "fr" or "pt-BR"), or
  // back to the system's choice with no code or a code without string tables.
  static void setNewLanguage(const std::optional<std::string>& code);
  // The language attached by setNewLanguage, if any.
  std::optional<std::string> attachedLanguage() const;

  // The localisations the application has (folders under strings/), sorted.
  std::vector<std::string> localizations();
  // The application's localisations in the user's order of preference; never empty
  // ("en" when nothing matches). The first one is the interface language.
  std::vector<std::string> preferredLocalizations();
  // The user's preferred languages as codes ("fr-CA"), from the environment.
  static std::vector<std::string> userPreferredLanguages();

  static std::string resourcesDirectory();
  static void setResourcesDirectory(const std::string& path);  // "" = find it again

  // Forgets loaded tables (after the resources changed).
  void reload();

  // The keys of a language that are defined twice with different texts, each as
  // "KEY: first.json, second.json". Empty when the tables agree.
  std::vector<std::string> conflictingKeys(const std::string& language);
  // Whether the language's own tables hold a text for `key` (no fallback to English).
  bool hasTextForKey(const std::string& language, const std::string& key);

 private:
  BundleEx() = default;
  using Table = std::map<std::string, std::string>;
  const Table& tableLocked(const std::string& language, const std::string& table);
  std::optional<std::string> lookupLocked(const std::string& language, const std::string& key,
                                          const std::string& table);

  mutable std::mutex mutex_;
  std::optional<std::string> attached_;
  std::map<std::pair<std::string, std::string>, Table> tables_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> conflicts_;
  std::optional<std::vector<std::string>> available_;
};

// The text of a key in the application's string tables (the key itself when missing).
std::string VLLocalizedString(const std::string& key);

// Fills a text's placeholders with `args`. Our texts use "%@" (also "%d", "%ld", "%lld", "%u",
// "%lu", "%llu" and "%s", all of which take the next argument as it is); "%N$@" and the like
// take argument N (counted from 1); "%%" is a percent sign. A placeholder without an argument
// becomes empty. Every text with placeholders is filled through this.
std::string VLFormatText(const std::string& format, const std::vector<std::string>& args);
