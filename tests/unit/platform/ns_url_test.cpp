/*
 * Checks which strings parse as absolute URLs: accepted ones must come back character for
 * character, and refused ones must give an empty optional.
 */
#include "platform/ns_url.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

TEST(NSURL, AcceptsAbsoluteURLsAndKeepsTheirTextExactly) {
  const char* cases[] = {
      "https://tarvenix.com/connect?code=AbC&x=%20y#top",
      "tarvenix:open",
      "HTTPS://Tarvenix.COM/",
      "a+b.c-d://host",
      "mailto:someone@example.com",
  };
  for (const char* text : cases) {
    auto url = NSURL::URLWithString(text);
    // A failed parse has to end the test here, because the next check dereferences the optional.
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(url->absoluteString(), text);
  }
  // The scheme is reported in lower case even though absoluteString keeps the capitals.
  EXPECT_EQ(NSURL::URLWithString("HTTPS://x")->scheme(), "https");
}

// An escape needs two hex digits after the percent sign, so both %zz and a trailing %2 fail; the
// bytes c3 a9 are a raw non-ASCII letter.
TEST(NSURL, RefusesWhatIsNotAnAbsoluteURL) {
  const char* cases[] = {
      "",
      "no scheme here",
      "/relative/path",
      ":missing-scheme",
      "1http://starts-with-digit",
      "ht tp://space-in-scheme",
      "https://space in path",
      "https://tab\tin",
      "https://quote\"in",
      "https://brace{in}",
      "https://bad%zzescape",
      "https://cut%2",
      "https://caf\xc3\xa9",
      "https://line\nbreak",
  };
  for (const char* text : cases) EXPECT_FALSE(NSURL::URLWithString(text).has_value()) << text;
}

}  // namespace
}  // namespace tvx
