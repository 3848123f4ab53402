#include "deskclient/records.h"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "tr/tr.h"

namespace klq::dc {
namespace {

using nlohmann::json;

TEST(Records, Keys) {
  // lazyKey: root key for the top, else "l:" + root + ":" + the first 16 digest bytes in hex.
  EXPECT_EQ(lazyKey("k1", ""), "r:k1");
  EXPECT_EQ(lazyKey("k1", "a/b"), "l:k1:" + base::Sha256Hex("a/b").substr(0, 32));
  EXPECT_NE(lazyKey("k1", "a/b"), lazyKey("k1", "a/B"));

  // kidKey prefers the node id; without one the child's path decides.
  Change a{.Node = "n1", .Name = "x"}, b{.Node = "n2", .Name = "x"}, plain{.Name = "x"};
  EXPECT_EQ(kidKey("k1", "d", a), "n:k1:n1");
  EXPECT_NE(kidKey("k1", "d", a), kidKey("k1", "d", b));
  EXPECT_EQ(kidKey("k1", "", plain), lazyKey("k1", "x"));
  EXPECT_EQ(kidKey("k1", "d/e", plain), lazyKey("k1", "d/e/x"));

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
    EXPECT_EQ(h.str(), r.text);
    EXPECT_EQ(h.digest(), r.digest);
    EXPECT_EQ(h.empty(), r.text.empty());
    ContentHash copy = h, moved = ContentHash(r.text);
    EXPECT_EQ(copy, h);
    EXPECT_EQ(moved, h);
    copy = moved;  // assignment over a value of any kind
    EXPECT_EQ(copy.str(), r.text);
  }
  EXPECT_NE(ContentHash(hex), ContentHash(upper));
  EXPECT_NE(ContentHash(hex), ContentHash(""));
  EXPECT_NE(ContentHash("a"), ContentHash("b"));
  Entry e{.Size = 3, .MTime = 4, .Hash = hex};
  EXPECT_EQ(e.version(), "3 4 " + hex);
}

TEST(Records, RootsAndVersions) {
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
  EXPECT_EQ(q.query(), (std::vector<std::pair<std::string, std::string>>{{"share", "s"}, {"disk", "d"}}));
  EXPECT_TRUE(Root{}.query().empty());

  Entry e{.Size = 5, .MTime = 7, .Hash = "ab"};
  EXPECT_EQ(e.version(), "5 7 ab");
  auto size = e, time = e;
  size.Size = 6;
  time.MTime = 8;
  EXPECT_NE(size.version(), e.version());
  EXPECT_NE(time.version(), e.version());
}

TEST(Records, SentinelTextsFollowTheLanguage) {
  EXPECT_EQ(ErrOtherVersion.Message(), "на сервере уже другая версия файла");
  EXPECT_EQ(ErrFolder.Message(), "ошибка папки");
  ASSERT_TRUE(tr::Set("en"));
  EXPECT_EQ(ErrInUse.Message(), "the file is in use by another program");
  ASSERT_TRUE(tr::Set("ru"));
  EXPECT_FALSE(ErrInUse == ErrNameTaken);
}

TEST(Records, JSON) {
  Change c{.Node = "n", .Parent = "p", .Name = "имя", .Dir = true, .Size = 1LL << 40, .MTime = -3, .Hash = "h",
           .Gone = true};
  EXPECT_EQ(ToJSON(Change{}).size(), 8u);  // every key, also zero ones
  Change c2;
  ASSERT_FALSE(FromJSON(ToJSON(c), c2));
  EXPECT_EQ(c2, c);

  Root r{.Key = "k", .Section = "mine", .Offline = true};
  EXPECT_EQ(ToJSON(r).size(), 12u);
  Root r2;
  ASSERT_FALSE(FromJSON(ToJSON(r), r2));
  EXPECT_EQ(r2, r);

  Entry e{.Key = "n:k:1", .Name = "a", .Size = 3, .MTime = 4, .Hash = "h"};
  EXPECT_FALSE(ToJSON(e).contains("Write"));
  e.Write = true;
  EXPECT_EQ(ToJSON(e)["Write"], true);
  placed p{.Path = "a/b", .Ent = e}, p2;
  EXPECT_EQ(ToJSON(p).dump(), R"({"e":{"Dir":false,"Hash":"h","Key":"n:k:1","Lazy":false,"MTime":4,"Name":"a","Size":3,"Write":true},"p":"a/b"})");
  ASSERT_FALSE(FromJSON(ToJSON(p), p2));
  EXPECT_EQ(p2, p);
  stamp s{.Size = 9, .MTime = 1700000000123456789}, s2;
  EXPECT_EQ(ToJSON(s).dump(), R"({"s":9,"t":1700000000123456789})");
  ASSERT_FALSE(FromJSON(ToJSON(s), s2));
  EXPECT_EQ(s2, s);

  // Tolerant reading: missing, null and unknown keys leave zero values; wrong types are errors.
  struct row {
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
    Change got{.Node = "old"};
    Error err = FromJSON(json::parse(row.text), got);
    EXPECT_EQ(!err, row.ok) << row.text << ": " << err.Message();
    if (row.ok) {
      EXPECT_EQ(got, Change{}) << row.text;
    } else {
      EXPECT_EQ(got.Node, "old") << row.text;  // left as it was
    }
  }
  placed bad;
  EXPECT_TRUE(FromJSON(json::parse(R"({"p":"x","e":{"Size":"no"}})"), bad));
  EXPECT_TRUE(FromJSON(json::parse(R"({"p":"x","e":5})"), bad));
}

}  // namespace
}  // namespace klq::dc
