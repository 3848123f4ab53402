#include "base/jsonreader.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace klq::base {
namespace {

using nlohmann::json;

// The reader's view of one value as a tree.
bool Tree(JsonReader& r, json& out) {
  switch (r.Next()) {
    case JsonReader::Kind::Object: {
      out = json::object();
      return r.Object([&](std::string_view k) {
        std::string key(k);  // k lasts only until the next read
        json v;
        if (!Tree(r, v)) return false;
        out[key] = std::move(v);
        return true;
      });
    }
    case JsonReader::Kind::Array:
      out = json::array();
      return r.Array([&] {
        json v;
        if (!Tree(r, v)) return false;
        out.push_back(std::move(v));
        return true;
      });
    case JsonReader::Kind::String: {
      std::string s;
      if (!r.String(s)) return false;
      out = s;
      return true;
    }
    case JsonReader::Kind::Number: {
      std::string_view ahead = r.Ahead(400);
      bool plain = ahead.find_first_of(".eE") >= ahead.find_first_not_of("-+.eE0123456789");
      const char* at = r.Mark();
      int64_t i;
      if (plain && r.Integer(i)) return out = i, true;
      r.Rewind(at);
      double d;
      if (!r.Number(d)) return false;
      out = d;
      return true;
    }
    case JsonReader::Kind::Bool: {
      bool b;
      if (!r.Bool(b)) return false;
      out = b;
      return true;
    }
    case JsonReader::Kind::Null:
      out = nullptr;
      return r.Null();
    case JsonReader::Kind::None:
      return false;
  }
  return false;
}

// Reads text whole, or, for an object, in runs of at least target bytes as large maps are read.
bool Read(std::string_view text, json& out, size_t target = 0) {
  JsonReader r(text);
  if (!target || r.Next() != JsonReader::Kind::Object) return Tree(r, out) && r.End();
  std::vector<std::string_view> runs;
  if (!r.ObjectRuns(target, runs) || !r.End()) return false;
  out = json::object();
  for (auto run : runs) {
    JsonReader x(run);
    if (!x.MemberList([&](std::string_view k) {
          std::string key(k);
          json v;
          if (!Tree(x, v)) return false;
          out[key] = std::move(v);
          return true;
        }))
      return false;
  }
  return true;
}

// The reader and nlohmann agree on whether text is JSON, and on its value.
void Agree(const std::string& text, size_t target = 0) {
  SCOPED_TRACE(testing::Message() << "runs of " << target << ": " << text);
  json want = json::parse(text, nullptr, false);
  json got;
  bool ok = Read(text, got, target);
  ASSERT_EQ(ok, !want.is_discarded());
  if (ok) {
    EXPECT_EQ(got, want);
  }
}

std::string RandomText(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "a", "b", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "é", "Мои файлы", "😀", "\u2028", "}", ",",
  };
  std::string s;
  for (int n = int(rng() % 6); n > 0; n--) s += pieces[rng() % pieces.size()];
  return s;
}

json RandomValue(std::mt19937& rng, int depth) {
  switch (rng() % (depth < 5 ? 9 : 7)) {
    case 0: return nullptr;
    case 1: return bool(rng() & 1);
    case 2: return int64_t(rng() % 2000) - 1000;
    case 3: {
      static const int64_t edges[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0,
                                      -1, 1700000000123456789};
      return edges[rng() % std::size(edges)];
    }
    case 4: return std::numeric_limits<uint64_t>::max() - rng() % 3;
    case 5: return std::ldexp(double(rng()) - double(rng()), int(rng() % 200) - 100);
    case 6: return RandomText(rng);
    case 7: {
      json a = json::array();
      for (int n = int(rng() % 4); n > 0; n--) a.push_back(RandomValue(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int n = int(rng() % 5); n > 0; n--) o[RandomText(rng)] = RandomValue(rng, depth + 1);
      return o;
    }
  }
}

// White space of every kind between the tokens of an indented text.
std::string Spaced(std::string text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n\t") : std::string(1, c);
  return out;
}

TEST(JsonReader, AgreesWithNlohmannOnGeneratedDocuments) {
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; i++) {
    json v = RandomValue(rng, 0);
    bool ascii = rng() & 1;
    Agree(v.dump(-1, ' ', ascii));
    Agree(Spaced(v.dump(2, ' ', ascii)));
    Agree(v.dump(-1, ' ', ascii), 1 + rng() % 40);
  }
}

// Damage that keeps the text printable ASCII: truncation, a byte taken out, put in or replaced.
// The reader must refuse exactly what nlohmann refuses.
TEST(JsonReader, AgreesWithNlohmannOnDamagedDocuments) {
  static const std::string bytes = "{}[]:,\"\\/ 0123456789-+.eEtrufalsnxu";
  std::mt19937 rng(12);
  for (int i = 0; i < 20000; i++) {
    std::string text = RandomValue(rng, 0).dump(-1, ' ', true);  // escapes every control and non-ASCII
    size_t at = rng() % (text.size() + 1);
    char c = bytes[rng() % bytes.size()];
    switch (rng() % 4) {
      case 0: text.resize(at); break;
      case 1: if (at < text.size()) text.erase(at, 1); break;
      case 2: text.insert(at, 1, c); break;
      default: if (at < text.size()) text[at] = c;
    }
    Agree(text);
    Agree(text, rng() % 12);
  }
  // Cases a random walk meets rarely.
  for (std::string text : {"{,}", "{\"a\":1,}", "[1,]", "[,1]", "01", "-01", "1.", ".5", "-", "1e", "1e+", "+1",
                           "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\ud83d\\ude00\"", "\"\\u00e9\"",
                           "\"a\\", "{\"a\\", "nul", "truex", "[1 2]", "{\"a\" 1}", "{\"a\":1 \"b\":2}",
                           "1e400", "-1e400", "1e-400", "-0.0001e-330", "1000e-312", "0.00e999", "18446744073709551616", "-9223372036854775809", ""}) {
    Agree(text);
    Agree(text, 0);
    Agree(text, 1);
  }
}

// Its liberties: strings byte for byte, null as the zero value of a typed read, integers from
// numbers with a fraction or an exponent.
TEST(JsonReader, Liberties) {
  std::string s;
  JsonReader raw("\"a\tb\x01\xff\xc3\"");
  ASSERT_TRUE(raw.String(s));
  EXPECT_EQ(s, "a\tb\x01\xff\xc3");

  int64_t n = 7;
  bool b = true;
  s = "x";
  JsonReader nulls("[null,null,null,null,null]");
  int kinds = 0;
  ASSERT_TRUE(nulls.Array([&] {
    switch (kinds++) {
      case 0: return nulls.Integer(n);
      case 1: return nulls.Bool(b);
      case 2: return nulls.String(s);
      case 3: return nulls.Object([](std::string_view) { return false; });
      default: return nulls.Array([] { return false; });
    }
  }));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "");

  struct row {
    const char* text;
    bool ok;
    int64_t v;
  } rows[] = {
      {"1.5", true, 1},     {"-2.7", true, -2},   {"1.0e3", true, 1000},
      {"1E2", true, 100},   {"1e400", false, 0},  {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},          {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (auto& r : rows) {
    JsonReader x(r.text);
    int64_t v = 0;
    EXPECT_EQ(x.Integer(v) && x.End(), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.v) << r.text;
    }
  }
}

// The layout-bound steps: a failed try rewinds and the general read takes over.
TEST(JsonReader, QuickStepsRewind) {
  JsonReader r(R"({"a":"x\"y","b":1})");
  const char* at = r.Mark();
  std::string a;
  EXPECT_TRUE(r.Exact("{\"a\":") && r.Quick(a));  // an escape: Quick reads it the general way
  EXPECT_EQ(a, "x\"y");
  EXPECT_FALSE(r.Exact(",\"c\":"));
  r.Rewind(at);
  int64_t b = 0;
  EXPECT_TRUE(r.Object([&](std::string_view k) { return k == "b" ? r.Integer(b) : r.Skip(); }) && r.End());
  EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace klq::base
