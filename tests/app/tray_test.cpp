// The status line, the menu, the questions and the unsent list as the user meets them.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fixture.h"
#include "app/folder.h"
#include "app/menu.h"
#include "app/questions.h"
#include "app/status.h"
#include "app/tray.h"
#include "app/unsent.h"
#include "tr/tr.h"

namespace klq::app {
namespace {

using test::caughtLog;
using test::fakeDesk;
using test::scratch;

class fakeFolder final : public Folder {
 public:
  std::string root() override { return "C:\\Users\\anna\\KL&Q"; }
  bool connected() override { return on; }
  int keeping() override { return keep; }
  std::string sending() override { return send; }
  std::vector<unsentFile> unsent() override { return files; }
  int kept() override { return keptHere; }
  void sendKept() override { sent++; }

  bool on = true;
  int keep = 0;
  std::string send;
  std::vector<unsentFile> files;
  int keptHere = 0;
  int sent = 0;
};

// Makes f current for the test's scope.
struct withFolder {
  explicit withFolder(std::shared_ptr<Folder> f) { setCurrentFolder(std::move(f)); }
  ~withFolder() { setCurrentFolder(nullptr); }
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override { (void)tr::Set("en"); }
  void TearDown() override {
    status().setWindow(nullptr);
    (void)status().take();
  }
};

TEST_F(Tray, StatusLineShowsWhatMattersMost) {
  auto f = std::make_shared<fakeFolder>();
  withFolder w(f);
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::string key;
    std::string want;
  } rows[] = {
      {"plain", [] {}, "Всё обновлено", "Up to date"},
      {"offline downloads", [&] { f->keep = 3; }, "Всё обновлено", "Downloading for offline use: 3"},
      {"offline downloads of a folder no longer connected", [&] { f->keep = 3, f->on = false; }, "Всё обновлено",
       "Up to date"},
      {"sending", [&] { f->send = "Docs/report.docx"; }, "Всё обновлено", "Sending: report.docx"},
      {"sending a folder", [&] { f->send = "Docs/New/"; }, "Читаю список файлов", "Sending: New"},
      {"up to date but unsent", [&] { f->files = {{"a", "x"}, {"b", "y"}}; }, "Всё обновлено",
       "Not sent to the server: 2"},
      {"another status with unsent files", [&] { f->files = {{"a", "x"}}; }, "Нет связи с сервером",
       "No connection to the server"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    *f = fakeFolder();
    r.arrange();
    status().set(r.key);
    EXPECT_EQ(status().line(), r.want);
  }
  status().set("Ошибка: %v", base::New("boom"));
  EXPECT_EQ(status().line(), "Error: boom");
  (void)tr::Set("ru");
  EXPECT_EQ(status().line(), "Ошибка: boom");  // the status follows the language at once
}

TEST_F(Tray, OnlyTheLastNoticeIsShownAndEveryChangeReachesTheWindow) {
  int posts = 0;
  status().notify("early");
  status().setWindow([&] { posts++; });
  status().notify("first");
  status().notify("second");
  status().set("Всё обновлено");
  EXPECT_EQ(posts, 3);
  EXPECT_EQ(status().take(), "second");
  EXPECT_EQ(status().take(), "");
}

struct menuFixture {
  menuFixture() : a(s.path("KL&Q"), s.path("state.json"), s.path(), desk, *flows) {}
  scratch s;
  fakeDesk desk;
  std::unique_ptr<Flows> flows = standInFlows();
  app a;
};

std::vector<std::string> texts(const std::vector<menuItem>& m) {
  std::vector<std::string> out;
  for (const auto& i : m) out.push_back(i.text);
  return out;
}

TEST_F(Tray, MenuRowsFollowTheSignIn) {
  auto f = std::make_shared<fakeFolder>();
  withFolder w(f);
  caughtLog log;
  status().set("Всё обновлено");
  struct row {
    const char* name;
    config cfg;
    int unsent, kept;
    std::vector<std::string> want;
  } rows[] = {
      {"signed out", {}, 0, 0,
       {"Up to date", "", "Sign in…", "", "Start when I sign in to Windows", "Language", "Show log", "", "About",
        "Quit"}},
      {"signed in", {.Base = "https://a&b", .Login = "anna", .token = "t"}, 0, 0,
       {"Up to date", "anna — https://a&b", "", "Open KL&Q folder", "Open in browser", "Check for changes", "",
        "Start when I sign in to Windows", "Language", "Show log", "Sign out of your account…", "", "About",
        "Quit"}},
      {"signed in with files left behind", {.Base = "https://a", .Login = "anna", .token = "t"}, 2, 5,
       {"Not sent to the server: 2", "anna — https://a", "", "Open KL&Q folder", "Open in browser",
        "Check for changes", "Not sent to the server: 2…", "Send files kept on this computer: 5", "",
        "Start when I sign in to Windows", "Language", "Show log", "Sign out of your account…", "", "About",
        "Quit"}},
      {"refused by the server", {.Base = "https://a", .Login = "anna"}, 2, 5,
       {"Not sent to the server: 2", "", "Sign in…", "", "Start when I sign in to Windows", "Language", "Show log",
        "Sign out of your account…", "", "About", "Quit"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    menuFixture m;
    *f = fakeFolder();
    f->files.assign(size_t(r.unsent), unsentFile{"a", "x"});
    f->keptHere = r.kept;
    m.a.setConfig(r.cfg);
    auto items = menu(m.a);
    EXPECT_EQ(texts(items), r.want);
    EXPECT_TRUE(items[0].disabled);
    for (const auto& i : items)
      EXPECT_EQ(i.sub.size(), i.text == "Language" ? tr::List().size() + 1 : 0u);
  }
  EXPECT_FALSE(log.has("config: "));
}

TEST_F(Tray, MenuActions) {
  menuFixture m;
  auto f = std::make_shared<fakeFolder>();
  f->keptHere = 1;
  withFolder w(f);
  m.a.setConfig({.Base = "https://a", .Login = "anna", .token = "t"});
  auto find = [&](const std::vector<menuItem>& items, std::string_view text) -> const menuItem& {
    for (const auto& i : items)
      if (i.text == text) return i;
    ADD_FAILURE() << "no item " << text;
    return items[0];
  };
  auto items = menu(m.a);
  find(items, "Open KL&Q folder").run();
  find(items, "Open in browser").run();
  find(items, "Show log").run();
  EXPECT_EQ(m.desk.opened, (std::vector<std::string>{m.a.root, "https://a", m.s.path("client.log")}));
  (void)nudges().TryWait();
  find(items, "Send files kept on this computer: 1").run();
  EXPECT_EQ(f->sent, 1);
  EXPECT_TRUE(nudges().TryWait());
  find(items, "Start when I sign in to Windows").run();  // the stand-in cannot: the user is told
  EXPECT_EQ(m.desk.said.size(), 1u);
  find(items, "Quit").run();
  EXPECT_EQ(m.desk.quits, 1);

  // Signed out, the click and "Sign in…" ask the session loop for the sign-in window.
  m.a.setConfig({});
  find(menu(m.a), "Sign in…").run();
  m.a.open();
  EXPECT_EQ(*m.a.commands.TryRecv(), "connect");
  EXPECT_EQ(*m.a.commands.TryRecv(), "connect");
}

TEST_F(Tray, CommandsNeverWait) {
  menuFixture m;
  for (int i = 0; i < 6; i++) m.a.command("c" + std::to_string(i));
  EXPECT_EQ(m.a.commands.Size(), 4u);
}

TEST_F(Tray, MenuTextsAndTheLanguageItem) {
  EXPECT_EQ(menuText("Tom & Jerry && co"), "Tom && Jerry &&&& co");
  EXPECT_EQ(langItemText(), "Language");
  (void)tr::Set("ru");
  EXPECT_EQ(langItemText(), "Язык / Language");
  (void)tr::Set("de");
  EXPECT_EQ(langItemText(), tr::T("Язык") + " / Language");
}

TEST_F(Tray, SomePaths) {
  auto paths = [](int n) {
    std::vector<std::string> p;
    for (int i = 1; i <= n; i++) p.push_back("Docs/f" + std::to_string(i));
    return p;
  };
  EXPECT_EQ(some({}), "");
  EXPECT_EQ(some({"a/b/c.txt"}), "\na\\b\\c.txt");
  const std::string eight = some(paths(8));
  EXPECT_EQ(std::count(eight.begin(), eight.end(), '\n'), 8);
  EXPECT_TRUE(eight.ends_with("\nDocs\\f8"));
  EXPECT_EQ(some(paths(9)), eight + "\n…and 1 more");
  EXPECT_EQ(some(paths(20)), eight + "\n…and 12 more");
}

TEST_F(Tray, OneQuestionAtATime) {
  fakeDesk desk;
  std::vector<bool> answers;
  std::mutex mu;
  auto record = [&](bool yes) {
    std::lock_guard lk(mu);
    answers.push_back(yes);
  };
  (void)nudges().TryWait();
  ASSERT_TRUE(ask(desk, "first?", record));
  desk.waitAsked(1);
  EXPECT_FALSE(ask(desk, "second?", record));  // one is on screen: nothing more is shown
  desk.answer(true);
  while (asking()) std::this_thread::yield();
  ASSERT_TRUE(ask(desk, "third?", record));
  desk.waitAsked(2);
  desk.answer(false);
  while (asking()) std::this_thread::yield();
  EXPECT_EQ(desk.asked, (std::vector<std::string>{"first?", "third?"}));
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_TRUE(nudges().TryWait());  // an answer asks for a pass at once
}

TEST_F(Tray, UnsentListGroupedByReason) {
  const std::string text = unsentText("C:\\Users\\anna\\KL&Q", {
                                                                    {"Docs/b.txt", "ждёт другого изменения"},
                                                                    {"a.txt", "в папке есть свои файлы"},
                                                                    {"Docs/a.txt", "ждёт другого изменения"},
                                                                });
  EXPECT_EQ(text,
            "\xEF\xBB\xBF"
            "These files are on this computer but have not been sent to the server.\r\n"
            "Folder: C:\\Users\\anna\\KL&Q\r\n"
            "\r\nThe folder has files of its own:\r\n  a.txt\r\n"
            "\r\nWaiting for another change:\r\n  Docs\\a.txt\r\n  Docs\\b.txt\r\n");

  scratch s;
  fakeDesk desk;
  fakeFolder f;
  f.files = {{"x", "ждёт другого изменения"}};
  showUnsent(f, s.path(), desk);
  EXPECT_EQ(desk.opened, std::vector<std::string>{s.path("local-files.txt")});
  caughtLog log;
  showUnsent(f, s.path("missing/folder"), desk);
  EXPECT_TRUE(log.has("list: "));
  EXPECT_EQ(desk.opened.size(), 1u);
}

TEST_F(Tray, TextsCutToTheirFields) {
  char16_t buf[4];
  EXPECT_EQ(copyText(buf, 4, u"abcdef"), 3u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(copyText(buf, 4, u"ab"), 2u);
  EXPECT_EQ(std::u16string(buf), u"ab");
}

TEST_F(Tray, IconImageFromTheDirectory) {
  const std::string_view ico = appIcon();
  auto img = firstImage(ico);
  ASSERT_TRUE(img);
  EXPECT_EQ(ico.substr(img->offset, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(firstImage(ico.substr(0, 21)));
  EXPECT_FALSE(firstImage(ico.substr(0, img->offset + img->size - 1)));
}

}  // namespace
}  // namespace klq::app
