#include <gtest/gtest.h>

#include "base/httpdate.h"
#include "base/url.h"

namespace klq::base {
namespace {

TEST(URL, Parse) {
  struct Case {
    std::string in;
    std::string scheme, user, host, port, path, query, fragment;
    bool has_user = false;
  };
  const Case cases[] = {
      {"HTTPS://Files.Example.com:8443/a%20b/c?x=1&y=2#top", "https", "", "Files.Example.com", "8443", "/a b/c",
       "x=1&y=2", "top"},
      {"https://example.com", "https", "", "example.com", "", "", "", ""},
      {"http://[::1]:8080/", "http", "", "::1", "8080", "/", "", ""},
      {"https://bob:pw@host/", "https", "bob:pw", "host", "", "/", "", "", true},
      {"https://@host", "https", "", "host", "", "", "", "", true},
      {"https://host:", "https", "", "host", "", "", "", ""},
      {"ftp://host/x", "ftp", "", "host", "", "/x", "", ""},
      {"https://кЛ.рф/", "https", "", "кЛ.рф", "", "/", "", ""},
      {"/api/roots?disk=1", "", "", "", "", "/api/roots", "disk=1", ""},
      {"mailto:a@b", "mailto", "", "", "", "a@b", "", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->has_user, c.has_user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
  }
  EXPECT_EQ(ParseURL("http://[::1]:8080/").value().HostPort(), "[::1]:8080");
  EXPECT_EQ(ParseURL("HTTPS://Host:443/x").value().HostPort(), "Host:443");

  for (const char* bad : {"https://my server", "https://host:80a", "https://host\n", "://host", "https://[::1",
                          "https://[::1]x", "https://host/%zz", "https://ho%2"})
    EXPECT_FALSE(ParseURL(bad).has_value()) << bad;
}

TEST(URL, QueryFormEncoding) {
  EXPECT_EQ(QueryEscape("a b+c/d?&=é~-_.*"), "a+b%2Bc%2Fd%3F%26%3D%C3%A9~-_.%2A");
  EXPECT_EQ(QueryUnescape("a+b%2Bc%2fd%C3%A9").value(), "a b+c/dé");
  for (const char* bad : {"%", "%2", "%g0", "a%2x"}) EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;

  // Keys in byte order; a repeated key keeps the order of its values.
  EXPECT_EQ(EncodeQuery({{"path", "Общие папки/a b"}, {"disk", "1"}, {"limit", "500"}, {"cursor", ""},
                         {"link", "x"}, {"Z", "up"}, {"disk", "0"}}),
            "Z=up&cursor=&disk=1&disk=0&limit=500&link=x&path=%D0%9E%D0%B1%D1%89%D0%B8%D0%B5+%D0%BF%D0%B0%D0%BF%D0%BA%D0%B8%2Fa+b");
  EXPECT_EQ(EncodeQuery({}), "");

  const auto q = ParseQuery("state=a%2Bb&code=x+y&&flag&state=2").value();
  const QueryValues want = {{"state", "a+b"}, {"code", "x y"}, {"flag", ""}, {"state", "2"}};
  EXPECT_EQ(q, want);
  EXPECT_EQ(QueryGet(q, "state"), "a+b");
  EXPECT_EQ(QueryGet(q, "missing"), "");
  EXPECT_FALSE(ParseQuery("a=%zz").has_value());
  EXPECT_EQ(ParseQuery(EncodeQuery(want)).value().size(), want.size());
}

TEST(HTTPDate, ThreeForms) {
  constexpr int64_t t = 784111777;  // 1994-11-06 08:49:37 UTC
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun Nov 6 08:49:37 1994", t},
      {"sun, 06 nov 1994 08:49:37 GMT", t},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tuesday, 29-Feb-00 12:00:00 GMT", 951825600},  // two-digit year 00 is 2000, a leap year
      {"Fri, 31 Dec 2100 23:59:59 GMT", 4133980799},
      {"Wed Feb 29 00:00:00 2023", -1},  // no such day
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    auto r = ParseHTTPDate(c.in);
    if (c.want < 0) {
      EXPECT_FALSE(r.has_value()) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  for (int64_t x = -86400 * 800; x < 86400LL * 365 * 200; x += 86400 * 37 + 3601)
    ASSERT_EQ(ParseHTTPDate(FormatHTTPDate(x)).value_or(-1), x) << FormatHTTPDate(x);
}

}  // namespace
}  // namespace klq::base
