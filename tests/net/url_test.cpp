#include <gtest/gtest.h>

#include "net/url.h"

namespace klq::net {
namespace {

TEST(Query, ParseAndEncode) {
  Values v = ParseQuery("b=2&a=x+y&a=%41%2f&flag&&c=%zz");
  EXPECT_EQ(v.Get("a"), "x y");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"x y", "A/"}));
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("flag"), "");
  EXPECT_EQ(v.Get("c"), "%zz") << "a bad escape is kept as it stands";
  EXPECT_EQ(v.Get("missing"), "");
  // Keys sorted by byte, values of one key in their order; reserved bytes escaped.
  EXPECT_EQ(v.Encode(), "a=x+y&a=A%2F&b=2&c=%25zz&flag=");
  Values w;
  w.Add("path", "Мои файлы/a&b=c.txt");
  w.Add("disk", "");
  w.Add("Z", "~-_.");
  EXPECT_EQ(w.Encode(), "Z=~-_.&disk=&path=%D0%9C%D0%BE%D0%B8+%D1%84%D0%B0%D0%B9%D0%BB%D1%8B%2Fa%26b%3Dc.txt");
  EXPECT_EQ(ParseQuery(w.Encode()).Get("path"), "Мои файлы/a&b=c.txt");
}

TEST(Query, PathUnescape) {
  EXPECT_EQ(PathUnescape("/a%20b+c/%D0%9C").value_or("?"), "/a b+c/М");
  EXPECT_FALSE(PathUnescape("/a%2"));
  EXPECT_FALSE(PathUnescape("/a%g0"));
}

}  // namespace
}  // namespace klq::net
