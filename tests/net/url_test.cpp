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

TEST(URLParse, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* user;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"HTTPS://Files.example.com", true, "https", "", "Files.example.com", "", "", ""},
      {"http://127.0.0.1:8080/api/x?a=1#f", true, "http", "", "127.0.0.1", "8080", "/api/x", "a=1"},
      {"https://bob@host/p", true, "https", "bob", "host", "", "/p", ""},
      {"http://[::1]:99/", true, "http", "", "::1", "99", "/", ""},
      {"files.example.com", false, "", "", "", "", "", ""},
      {"http://host:99999", false, "", "", "", "", "", ""},
      {"http://host:8a", false, "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
  }
  EXPECT_EQ(ParseURL("http://[::1]:99/")->HostPort(), "[::1]:99");
  EXPECT_EQ(ParseURL("https://h/")->PortNumber(), 443);
}

}  // namespace
}  // namespace klq::net
