// File types come from the shared MIME database, not from a list of our own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/file_types.h"

namespace {

TEST(FileTypes, DescribesWhatTheDatabaseKnowsInAnyCase) {
  ::setenv("LC_ALL", "C", 1);  // the database's own (English) words, whatever the machine's language
  struct Case {
    const char* extension;
    const char* description;
  };
  for (Case c : {Case{"jpg", "JPEG image"}, Case{"JPG", "JPEG image"}, Case{"png", "PNG image"},
                 Case{"pdf", "PDF document"}, Case{"odt", "ODT document"}, Case{"flac", "FLAC audio"},
                 Case{"epub", "electronic book document"}}) {
    EXPECT_EQ(platform::fileTypeDescription(c.extension).value_or("(none)"), c.description) << c.extension;
  }
}

TEST(FileTypes, NoneForWhatTheDatabaseDoesNotKnow) {
  for (const char* unknown : {"", "zzqx", "jpg/..", "*"}) {
    EXPECT_FALSE(platform::fileTypeDescription(unknown).has_value()) << unknown;
  }
}

}  // namespace
