#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"

namespace klq::base {
namespace {

struct CodeError final : ErrorValue {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  bool Matches(const Error& target) const override { return code == 2 && target == ErrNotFound; }
  int code;
};

TEST(Error, SentinelsSurviveWrapping) {
  const Error a = New("a"), b = New("b");
  const Error one = Errorf("%s: %w", "path", a);
  const Error two = Errorf("%w: %w", b, one);
  EXPECT_EQ(two.Message(), "b: path: a");
  EXPECT_TRUE(Is(two, a));
  EXPECT_TRUE(Is(two, b));
  EXPECT_FALSE(Is(one, b));
  EXPECT_FALSE(Is(Errorf("%v", a), a)) << "%v keeps no cause";
  EXPECT_FALSE(Is(New("a"), a)) << "identity, not text";
  EXPECT_FALSE(Is(Error(), a));
}

TEST(Error, TypedErrorsAndMatches) {
  const Error e = Errorf("open: %w", Make<CodeError>(2));
  ASSERT_NE(As<CodeError>(e), nullptr);
  EXPECT_EQ(As<CodeError>(e)->code, 2);
  EXPECT_TRUE(Is(e, ErrNotFound));
  EXPECT_FALSE(Is(Make<CodeError>(5), ErrNotFound));
  EXPECT_EQ(As<CodeError>(New("x")), nullptr);
}

// The TRY macros return the failure of an Error or a Result from a function returning either.
TEST(Error, TryReturnsFailures) {
  const Error boom = New("boom");
  auto half = [&](int x) -> Result<int> {
    if (x % 2) return Fail(boom);
    return x / 2;
  };
  auto quarter = [&](int x) -> Result<int> {
    KLQ_TRY_ASSIGN(int h, half(x));
    KLQ_TRY_ASSIGN(h, half(h));
    return h;
  };
  auto check = [&](int x) -> Error {
    KLQ_TRY(quarter(x));
    KLQ_TRY(x > 100 ? boom : Error());
    return Error();
  };
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), boom);
  EXPECT_EQ(quarter(3).error(), boom);
  EXPECT_FALSE(check(4));
  EXPECT_EQ(check(6), boom);
  EXPECT_EQ(check(104), boom);
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%d items", 3), "3 items"},
      {Sprintf("%d", int64_t{-42}), "-42"},
      {Sprintf("%05d|%-4d|%4d", 42, 7, 7), "00042|7   |   7"},
      {Sprintf("%#x %x %X", 255u, 0, 0xABu), "0xff 0 AB"},
      {Sprintf("%s=%v", "k", true), "k=true"},
      {Sprintf("%v %v", 1.5, uint64_t{7}), "1.5 7"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%.1f", 9.96), "10.0"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(x)"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s", New("boom")), "boom"},
      {Sprintf("%02d/%02d", 3, 11), "03/11"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("a", 1, "x"), "a%!(EXTRA 1, x)"},
      // Widths and precisions count characters, not bytes.
      {Sprintf("%-6s|%6s|%.2s", "Общие", "папки", "Общие"), "Общие | папки|Об"},
      // %v of a float: the shortest form that reads back, in plain decimal unless tiny or huge.
      {Sprintf("%v %v %v %v %v %v", 100.0, 0.1, 1e20, 1e21, 1e-5, -2.5), "100 0.1 100000000000000000000 1e+21 1e-05 -2.5"},
      {Sprintf("%c%c", 0x416, 'x'), "Жx"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace klq::base
