/*
 * Checks how server names become legal local names: replacement of forbidden characters, clipping,
 * numbering of equal siblings, and recognition of names that are not synced. Most tests run tables
 * of input and expected result; a random test instead checks general rules through expectLegal,
 * whose reserved-name check is written independently of the engine. Limits count UTF-16 units by
 * default, and one test passes a limit of 255 bytes. The helpers rep and kids build long names and
 * sibling lists, and the tests share no changing state.
 */
#include "deskclient/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/text.h"

namespace klq::dc {
namespace {

using base::Utf16Len;

// A count of zero or less gives an empty string, which the random test relies on when it draws a
// length of 0.
std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// In UTF-8 it takes four bytes, so the same run of emoji reaches a byte limit and a UTF-16 limit
// at different counts.
const std::string kEmoji = "\U0001F600";  // two UTF-16 units

TEST(LocalName, MakesNamesLegal) {
  struct Case {
    std::string in, want;
  };
  // Forbidden punctuation turns into its full-width twin, while control characters, invalid bytes
  // and trailing dots or blanks each turn into one underscore. A reserved name gets an underscore
  // in front instead. The literal with \xff is split in two because the hex escape would otherwise
  // swallow the b of "byte".
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"", "_"},
      {"a:b", "a\uFF1Ab"},
      {"<>:\"/\\|?*", "\uFF1C\uFF1E\uFF1A\uFF02\uFF0F\uFF3C\uFF5C\uFF1F\uFF0A"},
      {"tab\there\x7f", "tab_here_"},
      {"bad\xff" "byte", "bad_byte"},
      {"a\uFFFDb", "a_b"},
      {"a. .", "a___"},
      {" . ", "___"},
      {"..", "__"},
      {"name ", "name_"},
      {".profile", ".profile"},
      {" lead", " lead"},
      {"Ünïcödé Ω", "Ünïcödé Ω"},
      // device names, whatever follows the first dot
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"NUL.tar.gz", "_NUL.tar.gz"},
      {"nul .txt", "_nul .txt"},
      {"Com1 .log", "_Com1 .log"},
      {"CONOUT$", "_CONOUT$"},
      {"conin$.x", "_conin$.x"},
      {"aux", "_aux"},
      {"prn.", "prn_"},  // the dot became "_": no device name is left
      {"COM0", "_COM0"},
      {"lpt9.doc", "_lpt9.doc"},
      {"LPT\u00B2", "_LPT\u00B2"},
      {"com\u00B9.txt", "_com\u00B9.txt"},
      {"CONSOLE", "CONSOLE"},
      {"NULL", "NULL"},
      {"LPT", "LPT"},
      {"LPT12", "LPT12"},
      {"COM10", "COM10"},
      {"COM\u2074", "COM\u2074"},  // superscript four is not a device digit
      {"xcon", "xcon"},
      // folder settings
      {"Desktop.INI", "_Desktop.INI"},
      {"desktop.ini.bak", "desktop.ini.bak"},
  };
  for (const Case& c : cases) EXPECT_EQ(localName(c.in), c.want) << "in: " << c.in;
}

TEST(LocalName, ClipsLongNamesKeepingTheExtension) {
  // The name has 305 units. The extension takes 5 of the 240 allowed, which leaves 235 for the
  // letters before it.
  const std::string got = localName(rep("a", 300) + ".docx");
  EXPECT_EQ(got, rep("a", 235) + ".docx");
  // Exactly at the limit nothing is cut.
  EXPECT_EQ(localName(rep("x", 240)), rep("x", 240));
  // Clipping drops the trailing blanks of what is left; the name must not vanish.
  EXPECT_EQ(localName(rep(" ", 240) + "abc"), "_");
}

// What Windows would take for a device or for folder settings, whatever the engine's own rules.
bool reservedOnWindows(const std::string& name) {
  // Without a dot, find returns npos and substr takes the whole name, so "CON" and "CON.txt" yield
  // the same first part.
  std::string first = name.substr(0, name.find('.'));
  while (!first.empty() && first.back() == ' ') first.pop_back();
  first = base::ToUpper(first);
  // The whole first part must match, so "CONSOLE" and "NULL" pass.
  for (const char* d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (first == d) return true;
  if (first.starts_with("COM") || first.starts_with("LPT")) {
    const std::string rest = first.substr(3);
    // A superscript digit is two bytes in UTF-8, so the one-byte test cannot match it and it is
    // compared as a string. "COM10" leaves "10", which matches neither form.
    if ((rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') || rest == "\u00B9" || rest == "\u00B2" ||
        rest == "\u00B3")
      return true;
  }
  // This compares the full name rather than the first part, so "desktop.ini.bak" is not reserved.
  return base::EqualFold(name, "desktop.ini");
}

// A local name is legal as it stands: the engine's own names are taken back unchanged.
void expectLegal(const std::string& in, const std::string& got) {
  // The byte count helps to tell apart failing names that consist mostly of blanks.
  SCOPED_TRACE("in: " + in + " (" + std::to_string(in.size()) + " bytes)");
  // This has to stop the function, because back() below is undefined on an empty string.
  ASSERT_FALSE(got.empty());
  EXPECT_FALSE(got.back() == ' ' || got.back() == '.') << got;
  EXPECT_LE(Utf16Len(got), nameLimit) << got;
  EXPECT_FALSE(reservedOnWindows(got)) << got;
  EXPECT_TRUE(base::ValidUtf8(got));
  // Without the cast, bytes of multi-byte characters would be negative where char is signed, and
  // would pass for control characters.
  EXPECT_TRUE(std::ranges::none_of(got, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
  })) << got;
  // A second pass must neither add another underscore in front nor clip again.
  EXPECT_EQ(localName(got), got);
}

TEST(LocalName, LongNamesNeverClipToAReservedOne) {
  struct Case {
    std::string in, want;
  };
  // None of the first four names is reserved at full length; the cut makes them so. "CON", 250
  // blanks and "x" clip to "CON" and 237 blanks, which shrink to "CON" once the blanks go. The
  // reserved check must therefore hold for the clipped result. In the "CON." row, underscore, 4
  // units and 235 letters make 240.
  const Case cases[] = {
      {"CON" + rep(" ", 250) + "x", "_CON"},
      {"desktop" + rep(" ", 240) + ".ini", "_desktop.ini"},
      {"Com1" + rep(" ", 240) + ".log", "_Com1.log"},
      {"nul" + rep(".", 300) + "x", "_nul.x"},
      {"CON." + rep("x", 300), "_CON." + rep("x", 235)},  // the prefix still fits the limit
      {rep(" ", 240) + "abc", "_"},
  };
  for (const Case& c : cases) {
    const std::string got = localName(c.in);
    EXPECT_EQ(got, c.want) << "in: " << c.in;
    expectLegal(c.in, got);
  }
}

TEST(LocalName, AnyNameBecomesALegalOne) {
  // Pieces may join into a reserved name, such as "desktop" followed by ".ini", or put an invalid
  // byte or a forbidden character anywhere.
  const std::vector<std::string> pieces = {
      "CON", "con", "Aux", "nul", "PRN", "COM1", "lpt\u00B2", "CONIN$", "conout$", "desktop", "Desktop", ".ini", ".INI",
      " ", ".", "x", "\u03A9", kEmoji, ":", "\x01", "\xff", "a", ".txt", "ab.cd"};
  // The fixed seed lets a failing name turn up again when the same build is rerun.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 5000; ++i) {
    std::string name;
    // The loop includes zero, so a name is made of one to five parts.
    for (int n = int(rng() % 5); n >= 0; --n) {
      switch (rng() % 4) {
        // Up to 259 blanks, so a single part can pass the limit and push what follows it out of
        // the clipped name.
        case 0: name += rep(" ", int(rng() % 260)); break;
        case 1: name += rep(".", int(rng() % 40)); break;
        case 2: name += rep(rng() % 2 ? "y" : kEmoji, int(rng() % 200)); break;
        default: name += pieces[rng() % pieces.size()];
      }
    }
    expectLegal(name, localName(name));
    // An ASSERT inside expectLegal leaves only that helper, so the loop stops here itself, after
    // the first bad name.
    if (HasFailure()) return;
  }
}

TEST(Clip, CountsUtf16UnitsAndCutsWholeCharacters) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::string want;
  };
  // The dot counts as part of the extension: 1 + 29 makes 30 units, above the 20 that are still
  // kept whole.
  const std::string ext30 = rep(".", 1) + rep("e", 29);
  // With limit 9, ".txt" leaves 5 units: two emoji take 4, and a third would be split, so the
  // result has 8. With limit 10, "abc. . def.txt" keeps "abc. ." before the extension, which trims
  // to "abc".
  const Case cases[] = {
      {"short.txt", 240, "short.txt"},
      {rep("a", 240), 240, rep("a", 240)},
      {rep("a", 241), 240, rep("a", 240)},
      {rep("a", 300) + ".docx", 240, rep("a", 235) + ".docx"},
      // an extension above 20 units is cut like the rest of the name
      {rep("a", 300) + ext30, 240, rep("a", 240)},
      {rep("a", 10) + ext30, 20, rep("a", 10) + "." + rep("e", 9)},
      {rep("a", 230) + "." + rep("e", 19), 240, rep("a", 220) + "." + rep("e", 19)},
      // a pair counts two and is never split
      {rep(kEmoji, 121), 240, rep(kEmoji, 120)},
      {rep("a", 1) + rep(kEmoji, 120), 240, rep("a", 1) + rep(kEmoji, 119)},
      {rep(kEmoji, 10) + ".txt", 9, rep(kEmoji, 2) + ".txt"},
      // what is left loses its trailing dots and spaces
      {"abc. . def.txt", 10, "abc.txt"},
      {"abc   xyz", 5, "abc"},
      // no room for any of the rest: the extension stays, if it fits at all
      {"abcdef.txt", 4, ".txt"},
      {"abcdef.txt", 3, "abc"},
  };
  for (const Case& c : cases) {
    const std::string got = clip(c.name, c.limit);
    EXPECT_EQ(got, c.want) << "name: " << c.name << " limit " << c.limit;
    // A cut inside a multi-byte character would leave invalid UTF-8.
    EXPECT_TRUE(base::ValidUtf8(got));
  }
}

// Only a dot after the last slash counts. A leading dot counts too, so ".profile" is all
// extension, and a final dot is an extension by itself.
TEST(Extension, IsTheLastDotOn) {
  EXPECT_EQ(extension("a.tar.gz"), ".gz");
  EXPECT_EQ(extension("noext"), "");
  EXPECT_EQ(extension(".profile"), ".profile");
  EXPECT_EQ(extension("dir.d/file"), "");
  EXPECT_EQ(extension("name."), ".");
}

// Each entry gives key, server name and whether it is a folder; the other fields of node keep
// their defaults.
std::vector<node> kids(std::initializer_list<std::tuple<std::string, std::string, bool>> list) {
  std::vector<node> out;
  for (const auto& [key, name, dir] : list) {
    node n;
    n.Key = key, n.Name = name, n.Dir = dir;
    out.push_back(n);
  }
  return out;
}

TEST(NameAll, NamesSiblingsUniquelyWithoutRegardToCase) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<node> nodes;
    // Maps each key to its local name, so a key given twice has one entry.
    M want;
  };
  // Exactly 240 units, so the 4 units of " (2)" must come out of the letters: 235 becomes 231, and
  // the extension stays.
  const std::string long240 = rep("r", 235) + ".docx";
  // Names that need no change are served first, then smaller keys before larger ones. "a?b" under
  // k1 thus yields to k2, whose name already has the full-width mark. The number goes before a
  // file's extension, and each item keeps its own spelling.
  const Case cases[] = {
      {"distinct names stay", kids({{"n:1", "a", false}, {"n:2", "b", true}}), M{{"n:1", "a"}, {"n:2", "b"}}},
      {"the smaller key keeps the name",
       kids({{"n:2", "report.pdf", false}, {"n:1", "Report.pdf", false}}),
       M{{"n:1", "Report.pdf"}, {"n:2", "report (2).pdf"}}},
      {"numbers count on", kids({{"k1", "a", false}, {"k2", "A", false}, {"k3", "a", false}}),
       M{{"k1", "a"}, {"k2", "A (2)"}, {"k3", "a (3)"}}},
      {"an unchanged name wins over a changed one, whatever the keys",
       kids({{"k1", "a?b", false}, {"k2", "a\uFF1Fb", false}}), M{{"k1", "a\uFF1Fb (2)"}, {"k2", "a\uFF1Fb"}}},
      {"a folder is numbered at its end", kids({{"k1", "Photos.2024", true}, {"k2", "photos.2024", true}}),
       M{{"k1", "Photos.2024"}, {"k2", "photos.2024 (2)"}}},
      {"a name that is all extension is numbered at its end",
       kids({{"k1", ".profile", false}, {"k2", ".PROFILE", false}}), M{{"k1", ".profile"}, {"k2", ".PROFILE (2)"}}},
      {"a numbered variant taken by a sibling is skipped",
       kids({{"k1", "a.txt", false}, {"k2", "a (2).txt", false}, {"k3", "A.txt", false}}),
       M{{"k1", "a.txt"}, {"k2", "a (2).txt"}, {"k3", "A (3).txt"}}},
      {"a key that occurs twice gets one name", kids({{"k1", "x", false}, {"k1", "y", false}, {"k2", "X", false}}),
       M{{"k1", "x"}, {"k2", "X (2)"}}},
      {"the simple case mapping: Greek and Cyrillic", kids({{"k1", "ΣΊΣΥΦΟΣ", false}, {"k2", "σίσυφοσ", false},
                                                             {"k3", "Ёлка", false}, {"k4", "ёЛКА", false}}),
       M{{"k1", "ΣΊΣΥΦΟΣ"}, {"k2", "σίσυφοσ (2)"}, {"k3", "Ёлка"}, {"k4", "ёЛКА (2)"}}},
      // the full mapping would make "STRASSE" of "straße"; the simple one keeps ß, as Windows does
      {"ß is not SS", kids({{"k1", "STRASSE", false}, {"k2", "straße", false}}),
       M{{"k1", "STRASSE"}, {"k2", "straße"}}},
      {"a variant at the limit still fits", kids({{"k1", long240, false}, {"k2", long240, false}}),
       M{{"k1", long240}, {"k2", rep("r", 231) + " (2).docx"}}},
      {"an over-long server name is clipped before numbering",
       kids({{"k1", rep("q", 300), false}, {"k2", rep("Q", 300), false}}),
       M{{"k1", rep("q", 240)}, {"k2", rep("Q", 236) + " (2)"}}},
  };
  for (const Case& c : cases) {
    const M got = nameAll(c.nodes);
    EXPECT_EQ(got, c.want) << c.what;
    for (const auto& [key, name] : got) EXPECT_LE(Utf16Len(name), nameLimit) << c.what << ": " << key;
  }
}

// Where names are limited to 255 UTF-8 bytes (Linux), long names are clipped by bytes as they are
// by UTF-16 units: whole characters, the extension kept, numbered variants within the limit.
TEST(NameAll, ClipsByBytesWhereTheFolderCountsThem) {
  using M = std::map<std::string, std::string>;
  const std::string ya = "я", euro = "\u20AC";
  struct Case {
    const char* what;
    std::vector<node> nodes;
    M want;
  };
  // Whole characters must fit 255 bytes: 127 letters of two bytes make 254, 85 signs of three make
  // 255, and 63 emoji of four make 252. A 4-byte extension or number leaves 251, room for 125
  // letters.
  const Case cases[] = {
      {"200 two-byte letters", kids({{"k1", rep(ya, 200), false}}), M{{"k1", rep(ya, 127)}}},
      {"100 three-byte signs", kids({{"k1", rep(euro, 100), false}}), M{{"k1", rep(euro, 85)}}},
      {"300 four-byte emoji", kids({{"k1", rep(kEmoji, 300), false}}), M{{"k1", rep(kEmoji, 63)}}},
      {"the extension stays", kids({{"k1", rep(ya, 200) + ".txt", false}}), M{{"k1", rep(ya, 125) + ".txt"}}},
      {"names equal once clipped are numbered within the limit",
       kids({{"k1", rep(ya, 200) + "1", false}, {"k2", rep(ya, 200) + "2", true}}),
       M{{"k1", rep(ya, 127)}, {"k2", rep(ya, 125) + " (2)"}}},
      {"a short name stays", kids({{"k1", "отчёт.pdf", false}}), M{{"k1", "отчёт.pdf"}}},
  };
  for (const Case& c : cases) {
    const M got = nameAll(c.nodes, 255);
    EXPECT_EQ(got, c.want) << c.what;
    for (const auto& [key, name] : got) {
      EXPECT_LE(name.size(), 255u) << c.what;
      EXPECT_TRUE(base::ValidUtf8(name)) << c.what;
      // The same limit has to be passed again, as the default one counts UTF-16 units.
      EXPECT_EQ(localName(name, 255), name) << c.what << ": taken back unchanged";
    }
  }
  // Windows counts UTF-16 units only: 200 letters fit there.
  EXPECT_EQ(nameAll(kids({{"k1", rep(ya, 200), false}})).at("k1"), rep(ya, 200));
}

TEST(NameAll, IsTheSameWhateverTheOrderGiven) {
  // Three names differ only in case, and the smallest key is not first in either order. "d:c" is
  // changed but collides with none of them.
  std::vector<node> a = kids({{"k3", "Doc", false}, {"k1", "doc", false}, {"k2", "DOC", false}, {"k4", "d:c", false}});
  std::vector<node> b(a.rbegin(), a.rend());
  EXPECT_EQ(nameAll(a), nameAll(b));
  EXPECT_EQ(nameAll(a).at("k1"), "doc");
}

TEST(NameAll, VariantWithTooLongExtensionStillFits) {
  // An extension that leaves no room for a suffix must not make a name above the limit.
  const std::string name = rep("a.", 1) + rep("e", 238);
  // Guards the test's own premise: a shorter name would leave room for the number and prove
  // nothing.
  ASSERT_EQ(Utf16Len(name), 240u);
  const auto got = nameAll(kids({{"k1", name, false}, {"k2", name, false}}));
  EXPECT_EQ(got.at("k1"), name);
  EXPECT_LE(Utf16Len(got.at("k2")), nameLimit);
  // The part after the dot has 239 units with it, too long to be kept as an extension, so the
  // number stands at the very end.
  EXPECT_TRUE(got.at("k2").ends_with(" (2)"));
}

TEST(Transient, MatchesNeverSyncedNames) {
  struct Case {
    std::string name;
    bool want;
  };
  // Case does not matter, but position does: ".tmp" counts only at the end, "thumbs.db" only as
  // the full name, and a ".~lock." name needs its closing "#" as well.
  const Case cases[] = {
      {"~$report.docx", true},
      {".~lock.report.odt#", true},
      {".~LOCK.Report.odt#", true},
      {".~lock.report.odt", false},
      {"~klq-1700000000000000000-3", true},
      {"~KLQ-x", true},
      {"file.TMP", true},
      {"download.crdownload", true},
      {"movie.mkv.partial", true},
      {"desktop.ini", true},
      {"Thumbs.DB", true},
      {".DS_Store", true},
      {"tmp", false},
      {"report.tmp.txt", false},
      {"~report", false},
      {"thumbs.db.bak", false},
      {"ТЕСТ.TMP", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Transient(c.name), c.want) << c.name;
}

// Each name along the path is tested by itself, so a transient folder covers everything below it,
// while a folder called plain "tmp" does not.
TEST(Transient, PathIsTransientWhenAnyNameIs) {
  EXPECT_TRUE(transientPath("Docs/~$letter.docx"));
  EXPECT_TRUE(transientPath("~klq-1-2/inner/file.txt"));
  EXPECT_TRUE(transientPath("a/Thumbs.db"));
  EXPECT_FALSE(transientPath("Docs/letter.docx"));
  EXPECT_FALSE(transientPath("tmp/report.tmp.txt"));
  EXPECT_FALSE(transientPath(""));
}

}  // namespace
}  // namespace klq::dc
