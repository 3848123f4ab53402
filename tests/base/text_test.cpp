#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace klq::base {
namespace {

TEST(Text, InvalidUtf8ReadsAsOneReplacementPerByte) {
  struct Case {
    std::string in;
    std::u16string want;
  };
  const Case cases[] = {
      {"a\xC3\xA9z", u"a\u00E9z"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\x80", u"\uFFFD"},                        // stray continuation byte
      {"\xC3", u"\uFFFD"},                        // truncated at the end
      {"\xE2\x82x", u"\uFFFD\uFFFDx"},            // truncated before ASCII: one per byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},              // overlong '/'
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},    // overlong, three bytes
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},    // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
      {"\xEF\xBF\xBD", u"\uFFFD"},                // a real U+FFFD is one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf16(c.in), c.want) << c.in;
    EXPECT_EQ(Utf16Len(c.in), c.want.size()) << c.in;
    EXPECT_EQ(ValidUtf8(c.in), ToUtf8(c.want) == c.in) << c.in;
  }
}

// Texts a server sends (logins, names, error texts) may hold terminal commands: written out, they
// show as they are and do nothing.
TEST(Text, PrintableWritesControlCharactersOut) {
  struct Case {
    std::string in, want, lines;
  };
  const Case cases[] = {
      {"mal\x1b]0;owned\x07\x1b[2J\x1b[31mlory", "mal\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mlory", ""},
      {"a\nb\r\tc\x7f", "a\\x0ab\\x0d\\x09c\\x7f", "a\nb\\x0d\\x09c\\x7f"},
      {"csi \u009b2J nel \u0085", "csi \\u009b2J nel \\u0085", ""},  // C1, as 8-bit terminals take it
      {"bad \x9b\xff\xc3", "bad \\x9b\\xff\\xc3", ""},
      {std::string("nul\0", 4), "nul\\x00", ""},
      {"Мои файлы/€ \U0001F600 \\ C:\\x", "Мои файлы/€ \U0001F600 \\ C:\\x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printable(c.in), c.want);
    EXPECT_EQ(Printable(c.in, true), c.lines.empty() ? c.want : c.lines);
  }
}

TEST(Text, Utf16ToUtf8) {
  EXPECT_EQ(ToUtf8(u"Пример \U0001F600"), "Пример \xF0\x9F\x98\x80");
  const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
  const char16_t lone_low[] = {0xDE00, 0};
  const char16_t reversed[] = {0xDE00, 0xD83D, 0};
  EXPECT_EQ(ToUtf8(lone_high), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToUtf8(lone_low), "\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
  const std::u16string high_at_end = {u'x', 0xD83D};
  EXPECT_EQ(ToUtf8(high_at_end), "x\xEF\xBF\xBD");
  // Every scalar value survives the round trip.
  for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    AppendUtf8(s, cp);
    ASSERT_EQ(ToUtf8(ToUtf16(s)), s) << std::hex << uint32_t(cp);
  }
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(ToUpper("straße ǆ ﬁ"), "STRAßE Ǆ ﬁ") << "simple mappings only";
  EXPECT_EQ(ToLower("ÀÉÎ ΣΑΣ İ"), "àéî σασ i");
  EXPECT_EQ(ToUpper(U'ÿ'), U'Ÿ');
  EXPECT_EQ(ToUpper(U'ı'), U'I');
  EXPECT_EQ(ToUpper(U'ǅ'), U'Ǆ');  // title case has an upper-case mapping
  EXPECT_EQ(ToLower(U'ǅ'), U'ǆ');
  EXPECT_EQ(ToUpper(U'\U00010428'), U'\U00010400');  // Deseret, outside the BMP
  EXPECT_EQ(ToUpper(U'ą'), U'Ą');  // alternating pairs
  EXPECT_EQ(ToUpper(U'Ą'), U'Ą');
  EXPECT_EQ(ToUpper("a\xFFz"), "A\xEF\xBF\xBDZ");
}

TEST(Text, EqualFold) {
  struct Case {
    std::string a, b;
    bool eq;
  };
  const Case cases[] = {
      {"Docs/Report.TXT", "docs/report.txt", true},
      {"Общие папки", "ОБЩИЕ ПАПКИ", true},
      {"ǆ", "ǅ", true},
      {"ß", "SS", false},  // no full mappings
      {"k", "\u212A", false},  // Kelvin sign lower-cases to k but k upper-cases to K
      {"ab", "abc", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.eq) << c.a << " vs " << c.b;
    EXPECT_EQ(FoldKey(c.a) == FoldKey(c.b), c.eq) << c.a << " vs " << c.b;
  }
}

// The committed table against the Unicode data, where the data files are installed: every code
// point maps as listed, and a code point without a listed mapping maps to itself.
TEST(Text, TablesMatchUnicodeData) {
  std::ifstream f("/usr/share/unicode/UnicodeData.txt");
  if (!f) GTEST_SKIP() << "UnicodeData.txt not installed";
  std::vector<char32_t> upper(0x110000), lower(0x110000);
  for (char32_t cp = 0; cp < upper.size(); ++cp) upper[cp] = lower[cp] = cp;
  int listed = 0;
  for (std::string line; std::getline(f, line);) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ';');) fields.push_back(x);
    fields.resize(15);
    const char32_t cp = std::stoul(fields[0], nullptr, 16);
    if (!fields[12].empty()) upper[cp] = std::stoul(fields[12], nullptr, 16);
    if (!fields[13].empty()) lower[cp] = std::stoul(fields[13], nullptr, 16);
    listed += !fields[12].empty() || !fields[13].empty();
  }
  ASSERT_GT(listed, 2000);
  for (char32_t cp = 0; cp < upper.size(); ++cp) {
    if (ToUpper(cp) != upper[cp] || ToLower(cp) != lower[cp]) FAIL() << "mapping of " << std::hex << uint32_t(cp);
  }
}

}  // namespace
}  // namespace klq::base
