// The sign-in, sign-out and about views: their parts in order, their texts in the current
// language, and what their buttons and Esc do.
#include <gtest/gtest.h>

#include "card/views.h"
#include "tr/tr.h"

namespace klq::card {
namespace {

// "kind/gap" of every part, for instance "picture/0 title/16".
std::string shape(const view& v) {
  // Indexed by the numeric value of the part's kind, so the names must stay in the order of
  // partKind; a kind inserted in the middle shifts all names after it.
  static const char* names[] = {"blank", "picture", "title", "text",   "note",  "warning", "label",
                                "field", "row",     "accent", "danger", "plain", "link"};
  std::string s;
  for (const part& p : v.parts) s += std::string(s.empty() ? "" : " ") + names[int(p.kind)] + "/" + std::to_string(p.gap);
  return s;
}

// Records what a view sends, one "what base" string per call, in order. The function from fn()
// keeps a pointer to this object, so the object must outlive the views built with it. An empty
// base leaves a trailing space, as in "cancel ".
struct Sent {
  std::vector<std::string> events;
  sendFn fn() {
    return [this](const std::string& what, const std::string& base) { events.push_back(what + " " + base); };
  }
};

// Each test starts in English and leaves Russian behind, so a test may switch the language itself
// without affecting the next one.
class Views : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tr::Set("en")); }
  void TearDown() override { tr::Set("ru"); }
};

TEST_F(Views, PartsInOrder) {
  Sent s;
  auto none = [] {};
  struct Case {
    const char* name;
    view v;
    const char* shape;
  };
  // The number after the slash is the space above a part. The pairs of cases show what each
  // argument changes: a problem text adds a warning before the button, a known account turns the
  // label and field into two rows, and the last argument of waitView adds an accent button. In
  // aboutView an empty account removes two rows, even though a server address is given.
  const Case cases[] = {
      {"ask", askView("https://f.example", "", "", s.fn()),
       "picture/0 title/16 text/8 label/24 field/6 accent/18 note/14"},
      {"ask with a problem", askView("f", "", "Enter the server address.", s.fn()),
       "picture/0 title/16 text/8 label/24 field/6 warning/12 accent/18 note/14"},
      {"ask again", askView("https://f.example", "anna", "", s.fn()),
       "picture/0 title/16 text/8 row/20 row/0 accent/18 note/14"},
      {"waiting", waitView("Подключаюсь…", "Проверяю, отвечает ли сервер.", "https://f.example", s.fn(), false),
       "picture/0 title/16 text/8 row/20 plain/18"},
      {"confirming", waitView("Подтвердите вход в браузере", "Проверяю, отвечает ли сервер.", "f", s.fn(), true),
       "picture/0 title/16 text/8 row/20 accent/18 plain/10"},
      {"welcome", welcomeView("anna", "https://f.example", none, none),
       "picture/0 title/16 text/8 row/20 row/0 accent/18 plain/10"},
      {"leave", leaveView("anna", "https://f.example", "", none, none), "title/0 text/10 row/18 row/0 danger/20 plain/10"},
      {"leave with a warning", leaveView("anna", "https://f.example", "w", none, none),
       "title/0 text/10 row/18 row/0 warning/12 danger/20 plain/10"},
      {"leaving", leavingView(), "title/0 text/10"},
      {"about", aboutView("0.4.0", "Windows 11", "https://f.example", "anna", none),
       "picture/0 title/16 text/4 row/20 row/0 row/0 row/0 accent/20"},
      {"about, signed out", aboutView("0.4.0", "Windows 11", "https://f.example", "", none),
       "picture/0 title/16 text/4 row/20 row/0 accent/20"},
  };
  // The views were built with the table, after SetUp chose English. A mismatch is reported under
  // the case's name and the loop goes on.
  for (const Case& c : cases) EXPECT_EQ(shape(c.v), c.shape) << c.name;
}

TEST_F(Views, TextsInTheCurrentLanguage) {
  Sent s;
  view ask = askView("https://files.example.org:8443", "", "", s.fn());
  // The indexes here follow the shapes checked in PartsInOrder: 1 is the title, 3 the label, 4 the
  // field and 5 the button. A problem text would move the button to 6.
  EXPECT_EQ(ask.parts[1].text, "Sign in to KL&Q");
  EXPECT_EQ(ask.parts[3].text, "Server address");
  EXPECT_EQ(ask.parts[4].value, "files.example.org:8443") << "https:// is left out";
  EXPECT_EQ(ask.parts[5].text, "Sign in with browser");

  view again = askView("http://files.lan", "anna", "", s.fn());
  EXPECT_EQ(again.parts[1].text, "Sign in again");
  EXPECT_EQ(again.parts[3].text, "Server");
  EXPECT_EQ(again.parts[3].value, "http://files.lan") << "http:// stays, so the user sees it";
  EXPECT_EQ(again.parts[4].text, "Account");
  EXPECT_EQ(again.parts[4].value, "anna");

  // The Russian texts passed in serve as translation keys, so the title comes out in English.
  view wait = waitView("Подтвердите вход в браузере", "Проверяю, отвечает ли сервер.", "https://f", s.fn(), true);
  EXPECT_EQ(wait.parts[1].text, "Confirm sign-in in the browser");
  EXPECT_EQ(wait.parts[4].text, "Open the page again");
  EXPECT_EQ(wait.parts[5].text, "Cancel");

  view about = aboutView("0.4.0", "Windows 11 Pro", "https://f.example", "anna", [] {});
  EXPECT_EQ(about.parts[1].text, "KL&Q");
  EXPECT_EQ(about.parts[3].text, "Version");
  EXPECT_EQ(about.parts[3].value, "0.4.0");
  EXPECT_EQ(about.parts[4].value, "Windows 11 Pro");
  EXPECT_EQ(about.parts[5].value, "f.example");

  // The language is switched before the view is built, so its title is expected in Russian.
  ASSERT_TRUE(tr::Set("ru"));
  EXPECT_EQ(askView("", "", "", s.fn()).parts[1].text, "Вход в KL&Q");
}

TEST_F(Views, ButtonsAndEscape) {
  Sent s;
  view ask = askView("https://old.example", "", "", s.fn());
  // The string given to run stands for the text typed in the field, and it replaces the address
  // the view was built with.
  ask.parts[5].run("typed.example");
  view again = askView("https://old.example", "anna", "", s.fn());
  again.parts[5].run("");
  EXPECT_FALSE(ask.escape) << "Esc closes the asking window";

  // Part 4 is the button that opens the page again and sends the address; part 5 is Cancel. Esc
  // must send the same "cancel " as that button, hence two equal events at the end of the list.
  view wait = waitView("Подключаюсь…", "Проверяю, отвечает ли сервер.", "https://f.example", s.fn(), true);
  wait.parts[4].run("");
  wait.parts[5].run("");
  ASSERT_TRUE(wait.escape);
  wait.escape();
  EXPECT_EQ(s.events, (std::vector<std::string>{"go typed.example", "go https://old.example", "again https://f.example",
                                                 "cancel ", "cancel "}));

  // Each button has its own counter, so that swapped or doubled actions are noticed below.
  int opened = 0, closed = 0, left = 0, cancelled = 0;
  view welcome = welcomeView("anna", "https://f", [&] { opened++; }, [&] { closed++; });
  welcome.parts[5].run("");
  welcome.parts[6].run("");
  EXPECT_FALSE(welcome.escape);
  view leave = leaveView("anna", "https://f", "", [&] { left++; }, [&] { cancelled++; });
  leave.parts[4].run("");
  leave.parts[5].run("");
  // Sum and product together prove that each action ran exactly once: counts of 2, 0, 1 and 1 also
  // add up to 4, but their product is 0.
  EXPECT_EQ(opened + closed + left + cancelled, 4);
  EXPECT_EQ(opened * closed * left * cancelled, 1);

  view leaving = leavingView();
  // An escape action runs in place of closing the window, so having one is what keeps the window
  // open; the call below checks that it can be run.
  ASSERT_TRUE(leaving.escape) << "Esc must not close the window while signing out";
  leaving.escape();
}

TEST_F(Views, LeaveWarning) {
  // The first argument decides whether the count is shown: with false, the 3 does not appear in
  // the text.
  EXPECT_EQ(leaveWarning(true, 0), "") << "nothing unsent: no warning";
  EXPECT_EQ(leaveWarning(true, 3), "Files that are not on the server (3) will stay in the KL&Q folder.");
  EXPECT_EQ(leaveWarning(false, 3), "Changes not yet sent to the server will stay in the KL&Q folder.");
}

}  // namespace
}  // namespace klq::card
