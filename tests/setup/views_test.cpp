// The setup and removal views: their parts in order, the texts that depend on the case, and what
// their buttons and Esc do.
#include <gtest/gtest.h>

#include "card/views.h"
#include "tr/tr.h"

namespace klq::card {
namespace {

// Flattens a view into one string of kind/gap pairs, so a single comparison covers which parts
// there are, their order and their spacing: a title with gap 16 after a picture with gap 0 gives
// "picture/0 title/16". The names are indexed by the numeric value of the part's kind, so their
// order must follow that enum.
std::string shape(const view& v) {
  static const char* names[] = {"blank", "picture", "title",  "text",   "note",  "warning", "label",
                                "field", "row",     "accent", "danger", "plain", "link"};
  std::string s;
  for (const part& p : v.parts)
    s += std::string(s.empty() ? "" : " ") + names[int(p.kind)] + "/" + std::to_string(p.gap);
  return s;
}

// The language outlives a test, so each one starts in English and hands back Russian; TearDown
// also runs when an assertion ends a test halfway, as it could between the language switches in
// Texts.
class SetupViews : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tr::Set("en")); }
  void TearDown() override { tr::Set("ru"); }
};

TEST_F(SetupViews, PartsInOrder) {
  auto none = [] {};
  struct Case {
    const char* name;
    view v;
    const char* shape;
  };
  // An optional part leaves the gaps of its neighbours alone: the warning "w" slips in as
  // warning/12 and the accent button keeps 18. After a failed removal the warning takes the place
  // of the text instead.
  const Case cases[] = {
      {"setup", setupView("Installing KL&Q", "Install", "0.4.0", "", none, none, none, none),
       "picture/0 title/16 text/8 row/20 accent/18 plain/10 note/14 link/10 link/0"},
      {"setup after a failure", setupView("Updating KL&Q", "Update", "0.3.9 → 0.4.0", "w", none, none, none, none),
       "picture/0 title/16 text/8 row/20 warning/12 accent/18 plain/10 note/14 link/10 link/0"},
      {"busy", busyView("Устанавливаю…", "Installing KL&Q"), "picture/0 title/16 text/8"},
      {"done", installedView("0.4.0", none), "picture/0 title/16 text/8 row/20 accent/18"},
      {"remove", removeView("https://f.example", "anna", none, none),
       "picture/0 title/16 text/8 row/20 row/0 danger/20 plain/10"},
      {"remove, signed out", removeView("", "", none, none), "picture/0 title/16 text/8 danger/20 plain/10"},
      {"removed", removedView(false, "", none, none), "picture/0 title/16 text/8 accent/18"},
      {"removed, folder kept", removedView(true, "", none, none), "picture/0 title/16 text/8 accent/18 plain/10"},
      {"removed with an error", removedView(false, "in use", none, none), "picture/0 title/16 warning/12 accent/18"},
      {"removed with an error, folder kept", removedView(true, "in use", none, none),
       "picture/0 title/16 warning/12 accent/18 plain/10"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(c.v), c.shape) << c.name;
}

// The indexes count parts in the order PartsInOrder pins down. They hold for an empty warning:
// with one, the language link would move from 7 to 8.
TEST_F(SetupViews, Texts) {
  auto none = [] {};
  view s = setupView("Installing KL&Q", "Install", "0.4.0", "", none, none, none, none);
  EXPECT_EQ(s.parts[3].text, "Version");
  EXPECT_EQ(s.parts[3].value, "0.4.0");
  EXPECT_EQ(s.parts[7].text, "Language: English") << "no \" / Language\" after the English word";
  ASSERT_TRUE(tr::Set("ru"));
  EXPECT_EQ(setupView("t", "b", "v", "", none, none, none, none).parts[7].text, "Язык / Language: Русский");
  ASSERT_TRUE(tr::Set("en"));

  // The rows come in the opposite order to the arguments, account before server, and the address
  // loses its scheme.
  view r = removeView("https://f.example", "anna", none, none);
  EXPECT_EQ(r.parts[3].value, "anna");
  EXPECT_EQ(r.parts[4].value, "f.example");
  EXPECT_EQ(removedView(false, "in use", none, none).parts[2].text, "Could not remove: in use");
  EXPECT_EQ(removedView(true, "", none, none).parts[2].text,
            "Files that could not be sent are left in the KL&Q folder.");
  EXPECT_EQ(removedView(true, "", none, none).parts[3].text, "Open KL&Q folder");
  EXPECT_EQ(removedView(false, "", none, none).parts[2].text, "Everything is still on the server.");
}

TEST_F(SetupViews, Actions) {
  std::vector<std::string> ran;
  // The callbacks hold a reference to ran, so it has to outlive the views built with them.
  auto note = [&](const char* what) { return [&ran, what] { ran.push_back(what); }; };
  view s = setupView("t", "b", "v", "", note("install"), note("cancel"), note("language"), note("site"));
  // Running the parts from top to bottom records the order on the card, which shows that each
  // callback landed on its own button or link.
  for (part& p : s.parts)
    if (p.run) p.run("");
  EXPECT_EQ(ran, (std::vector<std::string>{"install", "cancel", "language", "site"}));
  EXPECT_FALSE(s.escape) << "Esc closes the setup card";

  view busy = busyView("Удаляю…", "x");
  ASSERT_TRUE(busy.escape) << "Esc cannot dismiss the work in progress";
  EXPECT_EQ(busy.parts[1].text, "Removing…");

  // Both views write to the same list, so the first four names must go before the next comparison.
  ran.clear();
  view kept = removedView(true, "", note("open"), note("close"));
  for (part& p : kept.parts)
    if (p.run) p.run("");
  EXPECT_EQ(ran, (std::vector<std::string>{"open", "close"}));
}

}  // namespace
}  // namespace klq::card
