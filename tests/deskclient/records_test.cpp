/*
 * These tests pin down the text forms the desktop client relies on: record keys, content hashes,
 * version strings, error messages and JSON. Keys built by lazyKey and kidKey are compared with
 * exact strings, and readKey splits such keys back into form, root and id. Server records go in
 * through FromJSON, then through encodeLoad and decodeLoad as a state-file line, so a changed key
 * name or order shows up as a text difference. The tests share the language chosen with tr::Set,
 * and the one that switches it puts Russian back at its end.
 */
#include "deskclient/records.h"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "deskclient/state.h"
#include "tr/tr.h"

namespace klq::dc {
namespace {

using nlohmann::json;

TEST(Records, Keys) {
  // lazyKey: root key for the top, else "l:" + root + ":" + the first 16 digest bytes in hex.
  EXPECT_EQ(lazyKey("k1", ""), "r:k1");
  EXPECT_EQ(lazyKey("k1", "a/b"), "l:k1:" + base::Sha256Hex("a/b").substr(0, 32));
  // Paths differing only in letter case get different keys, because the digest is taken over the
  // path as spelled.
  EXPECT_NE(lazyKey("k1", "a/b"), lazyKey("k1", "a/B"));

  // kidKey prefers the node id; without one the child's path decides.
  Change a{.Node = "n1", .Name = "x"}, b{.Node = "n2", .Name = "x"}, plain{.Name = "x"};
  EXPECT_EQ(kidKey("k1", "d", a), "n:k1:n1");
  // Two children with the same name in the same folder stay apart by their node ids.
  EXPECT_NE(kidKey("k1", "d", a), kidKey("k1", "d", b));
  // With an empty parent path the child's path is just "x", without a leading slash; "/x" would
  // hash to another key.
  EXPECT_EQ(kidKey("k1", "", plain), lazyKey("k1", "x"));
  EXPECT_EQ(kidKey("k1", "d/e", plain), lazyKey("k1", "d/e/x"));

  // A root may itself contain colons. For form 'n' the last colon divides: "n:a:b:c" gives root
  // "a:b" and id "c". Form 'r' takes all the rest as root, and form 's' has an id but no root.
  struct row {
    std::string key;
    bool ok;
    char form;
    std::string root, id;
  } rows[] = {
      {"r:a:b", true, 'r', "a:b", ""},
      {"n:a:b:c", true, 'n', "a:b", "c"},
      {lazyKey("x:y", "p"), true, 'l', "x:y", base::Sha256Hex("p").substr(0, 32)},
      {"s:shares", true, 's', "", "shares"},
      {"n:abc", false, 0, "", ""},  // no node id
      {"n:a:", false, 0, "", ""},
      {"r:", false, 0, "", ""},
      {"rr:a", false, 0, "", ""},  // the form is one letter
      {"x:a:b", false, 0, "", ""},
      {"", false, 0, "", ""},
      {":a", false, 0, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    auto k = readKey(r.key);
    // The assertion stops the test on a mismatch, so below the next line k is known to hold a
    // value.
    ASSERT_EQ(k.has_value(), r.ok);
    if (!k) continue;
    EXPECT_EQ(k->form, r.form);
    EXPECT_EQ(k->root, r.root);
    EXPECT_EQ(k->id, r.id);
  }
}

// Hashes are kept as 32 bytes when they are what a server sends; any other text stays as it was.
TEST(Records, ContentHashKeepsEveryText) {
  std::string hex = base::Sha256Hex("content");
  std::string upper = hex;
  // The cast matters because std::toupper is undefined for negative char values other than EOF.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct row {
    std::string text;
    bool digest;
  } rows[] = {
      {hex, true},
      {"", false},
      {upper, false},              // not the lower-case form: kept as sent
      {hex.substr(1), false},      // 63 digits
      {hex + "0", false},          // 65 digits
      {hex.substr(0, 63) + "g", false},
      {"sha256:\"quoted\"", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    ContentHash h(r.text);
    // Whichever way the text is stored, str() must return it byte for byte, including upper case
    // and near-miss lengths.
    EXPECT_EQ(h.str(), r.text);
    EXPECT_EQ(h.digest(), r.digest);
    EXPECT_EQ(h.empty(), r.text.empty());
    ContentHash copy = h, moved = ContentHash(r.text);
    EXPECT_EQ(copy, h);
    EXPECT_EQ(moved, h);
    copy = moved;  // assignment over a value of any kind
    EXPECT_EQ(copy.str(), r.text);
  }
  // Both spell the same 32 bytes, yet they compare unequal: equality follows the text, not the
  // decoded value.
  EXPECT_NE(ContentHash(hex), ContentHash(upper));
  EXPECT_NE(ContentHash(hex), ContentHash(""));
  EXPECT_NE(ContentHash("a"), ContentHash("b"));
  Entry e{.Size = 3, .MTime = 4, .Hash = hex};
  EXPECT_EQ(e.version(), "3 4 " + hex);
}

TEST(Records, RootsAndVersions) {
  // Two kinds of writable root serve as bases. Each later row copies one and changes a single
  // field, so a wrong result points at that one condition.
  Root feed{.Key = "k", .Dir = true, .Perm = "write", .Feed = true};
  Root link{.Key = "k", .Dir = true, .Perm = "write", .Link = "L", .Node = "N"};
  struct row {
    const char* name;
    Root r;
    bool write;
  } rows[] = {
      {"feed", feed, true},
      {"feed offline", [&] { auto r = feed; r.Offline = true; return r; }(), false},
      {"feed read", [&] { auto r = feed; r.Perm = "read"; return r; }(), false},
      {"link folder", link, true},
      {"link file", [&] { auto r = link; r.Dir = false; return r; }(), false},
      {"link without node", [&] { auto r = link; r.Node = ""; return r; }(), false},
      {"on demand without link", [&] { auto r = link; r.Link = ""; return r; }(), false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.r.canWrite(), r.write) << r.name;

  Root q{.Share = "s", .Disk = "d"};
  // Fields left empty produce no pair, and share comes before disk since the vectors are compared
  // in order.
  EXPECT_EQ(q.query(), (std::vector<std::pair<std::string, std::string>>{{"share", "s"}, {"disk", "d"}}));
  EXPECT_TRUE(Root{}.query().empty());

  Entry e{.Size = 5, .MTime = 7, .Hash = "ab"};
  EXPECT_EQ(e.version(), "5 7 ab");
  auto size = e, time = e;
  size.Size = 6;
  time.MTime = 8;
  // The hash is the same in all three entries, so size and time must each change the version by
  // themselves.
  EXPECT_NE(size.version(), e.version());
  EXPECT_NE(time.version(), e.version());
}

TEST(Records, SentinelTextsFollowTheLanguage) {
  // Russian must be the current language when this test starts; nothing here sets it first.
  EXPECT_EQ(ErrOtherVersion.Message(), "на сервере уже другая версия файла");
  EXPECT_EQ(ErrFolder.Message(), "ошибка папки");
  ASSERT_TRUE(tr::Set("en"));
  EXPECT_EQ(ErrInUse.Message(), "the file is in use by another program");
  // The language outlasts this test, so it is set back for others that expect Russian texts.
  ASSERT_TRUE(tr::Set("ru"));
  EXPECT_FALSE(ErrInUse == ErrNameTaken);
}

TEST(Records, JSON) {
  // The wire records as a server writes them.
  Change c;
  // FromJSON returns an Error that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(FromJSON(json::parse(R"({"node":"n","parent":"p","name":"имя","dir":true,"size":1099511627776,
                                          "mtime":-3,"hash":"h","gone":true})"),
                        c));
  // The size 1099511627776 is 2^40, too large for 32 bits, and a negative time is accepted as it
  // is.
  EXPECT_EQ(c, (Change{.Node = "n", .Parent = "p", .Name = "имя", .Dir = true, .Size = 1LL << 40, .MTime = -3,
                       .Hash = "h", .Gone = true}));
  Root r;
  ASSERT_FALSE(FromJSON(json::parse(R"({"key":"k","section":"shares","name":"N","dir":true,"perm":"write",
                                          "feed":true,"rev":"7","share":"s","link":"l","disk":"d","node":"x",
                                          "offline":true})"),
                        r));
  EXPECT_EQ(r, (Root{.Key = "k", .Section = "shares", .Name = "N", .Dir = true, .Perm = "write", .Feed = true,
                     .Rev = "7", .Share = "s", .Link = "l", .Disk = "d", .Node = "x", .Offline = true}));

  // The same records and the engine's own in the state file: every key, "Write" and the listing's
  // optional keys only when set.
  loadRecord rec{.Root = "k", .At = "a", .Dir = lazyDir{.At = 5, .Kids = {c}}, .Key = "l:k:1"};
  rec.New["n:k:1"] = placed{.Path = "a/b", .Ent = Entry{.Key = "n:k:1", .Name = "b", .Size = 3, .MTime = 4, .Hash = "h"}};
  rec.New["n:k:2"] = placed{.Path = "a/c", .Ent = Entry{.Key = "n:k:2", .Name = "c", .Dir = true, .Write = true}};
  std::string line = encodeLoad(rec);
  // The comparison is exact, so key order and the lack of spaces count too. Entry keys are
  // capitalised here, while Change keeps its lower-case wire names.
  EXPECT_EQ(line, R"({"root":"k","at":"a","dir":{"at":5,"kids":[{"node":"n","parent":"p","name":"имя","dir":true,)"
                  R"("size":1099511627776,"mtime":-3,"hash":"h","gone":true}]},"key":"l:k:1","new":{)"
                  R"("n:k:1":{"p":"a/b","e":{"Key":"n:k:1","Name":"b","Dir":false,"Lazy":false,"Size":3,"MTime":4,"Hash":"h"}},)"
                  R"("n:k:2":{"p":"a/c","e":{"Key":"n:k:2","Name":"c","Dir":true,"Lazy":false,"Size":0,"MTime":0,"Hash":"","Write":true}}}})");
  loadRecord back;
  ASSERT_TRUE(decodeLoad(line, back));
  EXPECT_EQ(back.Dir, rec.Dir);
  EXPECT_EQ(back.New, rec.New);
  state st;
  // This time is above 2^53, so passing it through a double would lose its last digits.
  st.Sent["n:k:1"] = stamp{.Size = 9, .MTime = 1700000000123456789};
  // Empty maps are still written, as {}.
  EXPECT_EQ(encodeState(st), R"({"roots":{},"feeds":{},"lazy":{},"placed":{},"sent":{"n:k:1":{"s":9,"t":1700000000123456789}}})");

  // Tolerant reading: missing, null and unknown keys leave zero values; wrong types are errors.
  struct row {
    // 18446744073709551615 is 2^64-1, beyond the signed 64-bit range; a plain cast would turn it
    // into -1. Numbers are not taken for booleans, nor 1.5 cut to 1.
    const char* text;
    bool ok;
  } rows[] = {
      {R"({})", true},
      {R"(null)", true},
      {R"({"node":null,"size":null,"extra":[1,2]})", true},
      {R"({"size":"5"})", false},
      {R"({"dir":1})", false},
      {R"({"size":1.5})", false},
      {R"({"size":18446744073709551615})", false},
      {R"({"name":7})", false},
      {R"([])", false},
      {R"("x")", false},
  };
  for (const auto& row : rows) {
    // The preset "old" tells the outcomes apart: success clears it even when the text has no node,
    // failure leaves it.
    Change got{.Node = "old"};
    Error err = FromJSON(json::parse(row.text), got);
    EXPECT_EQ(!err, row.ok) << row.text << ": " << err.Message();
    if (row.ok) {
      EXPECT_EQ(got, Change{}) << row.text;
    } else {
      EXPECT_EQ(got.Node, "old") << row.text;  // left as it was
    }
  }
  Root bad{.Key = "old"};
  // The key is valid and stands before the bad field, yet it must not reach the record: a failed
  // read changes nothing, not even in part.
  EXPECT_TRUE(FromJSON(json::parse(R"({"key":"k","offline":"yes"})"), bad));
  EXPECT_EQ(bad.Key, "old");
}

}  // namespace
}  // namespace klq::dc
