#include <gtest/gtest.h>

#include "base/json.h"

namespace klq::base {
namespace {

TEST(Json, ParseNeverThrowsAndNamesThePosition) {
  EXPECT_EQ(Parse(R"({"roots":{},"n":[1,2]})").value()["n"][1], 2);
  struct Case {
    std::string in, where;
  };
  const Case cases[] = {
      {"", "line 1, column 1"},
      {R"({"a":tru})", "line 1, column 9"},
      {"{\"a\":1}\n x", "line 2, column 2"},
      {R"({"a":"\ud800"})", "line 1, column"},
      {std::string(10000, '['), "line 1, column 10001"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_NE(r.error().Message().find(c.where), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("json.exception"), std::string::npos) << r.error().Message();
  }
}

TEST(Json, DumpSurvivesInvalidUtf8) {
  Json j = {{"name", "a\xFFz"}, {"n", 1}};
  EXPECT_EQ(Dump(j), "{\"n\":1,\"name\":\"a\xEF\xBF\xBDz\"}");
  EXPECT_EQ(Parse(Dump(j, 2)).value()["n"], 1);
}

TEST(Json, LenientReads) {
  const Json j = Parse(R"({"s":"x","i":-7,"u":18446744073709551615,"f":3.0,"g":2.5,"big":1e300,
                           "b":true,"n":null,"o":{"s":1}})").value();
  EXPECT_EQ(GetString(j, "s"), "x");
  EXPECT_EQ(GetString(j, "i"), "");
  EXPECT_EQ(GetString(j, "missing"), "");
  EXPECT_EQ(GetInt(j, "i"), -7);
  EXPECT_EQ(GetInt(j, "u"), 0) << "out of range";
  EXPECT_EQ(GetInt(j, "f"), 3);
  EXPECT_EQ(GetInt(j, "g"), 0) << "not integral";
  EXPECT_EQ(GetInt(j, "big"), 0);
  EXPECT_EQ(GetInt(j, "s"), 0);
  EXPECT_EQ(GetInt(j, "n"), 0);
  EXPECT_EQ(GetFloat(j, "g"), 2.5);
  EXPECT_EQ(GetFloat(j, "i"), -7.0);
  EXPECT_TRUE(GetBool(j, "b"));
  EXPECT_FALSE(GetBool(j, "s"));
  EXPECT_EQ(GetString(j["o"], "s"), "");
  EXPECT_EQ(GetInt(Json::array({1}), "0"), 0) << "not an object";
  EXPECT_EQ(Find(Json(), "x"), nullptr);
}

TEST(Json, FindFoldIgnoresLetterCase) {
  const Json j = Parse(R"({"Used":10,"QUOTA":20,"room":null,"Id":"a","ID":"b"})").value();
  EXPECT_EQ(AsInt(FindFold(j, "used")), 10);
  EXPECT_EQ(AsInt(FindFold(j, "Quota")), 20);
  ASSERT_NE(FindFold(j, "Room"), nullptr);
  EXPECT_TRUE(FindFold(j, "Room")->is_null());
  EXPECT_EQ(FindFold(j, "name"), nullptr);
  EXPECT_EQ(Find(j, "used"), nullptr);
  EXPECT_EQ(AsString(FindFold(j, "Id")), "a") << "an exact match wins";
  EXPECT_EQ(AsString(FindFold(j, "ID")), "b");
  EXPECT_EQ(FindFold(Json("used"), "used"), nullptr);
}

}  // namespace
}  // namespace klq::base
