// The saved sign-in and the choice of language.
#include <gtest/gtest.h>

#include <fstream>


#include "app/config.h"
#include "app/lang.h"
#include "app/menu.h"
#include "app/fixture.h"
#include "base/encoding.h"
#include "base/file.h"
#include "tr/tr.h"

namespace klq::app {
namespace {

using test::caughtLog;
using test::fakeDesk;
using test::scratch;

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(base::PathFromUtf8(path), std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
  auto r = base::ReadWholeFile(path);
  return r ? *r : "<missing>";
}

Protector protectorOf(fakeDesk& d) {
  return [&d](std::string_view data, bool decrypt) { return d.protect(data, decrypt); };
}

TEST(Config, SavedWithTheExactLayoutThroughANewFile) {
  scratch s;
  fakeDesk desk;
  const std::string path = s.path("config.json");
  writeFile(path + ".new", "left over from a save that stopped");
  config c{.Base = "https://files.example:8443", .Login = "anna & co", .token = "secret"};
  ASSERT_FALSE(save(c, path, protectorOf(desk)));
  EXPECT_EQ(readFile(path), "{\n \"base\": \"https://files.example:8443\",\n \"login\": \"anna & co\",\n \"token\": \"" +
                                base::kStdBase64.Encode("sealed:secret") + "\"\n}");
  EXPECT_FALSE(std::filesystem::exists(base::PathFromUtf8(path + ".new")));

  config back = loadConfig(path, protectorOf(desk));
  EXPECT_EQ(back.Base, c.Base);
  EXPECT_EQ(back.Login, c.Login);
  EXPECT_EQ(back.token, "secret");

  // Signed out: the token is stored as an empty text.
  config out{.Base = c.Base, .Login = c.Login};
  ASSERT_FALSE(save(out, path, protectorOf(desk)));
  EXPECT_NE(readFile(path).find("\"token\": \"\""), std::string::npos);
}

TEST(Config, ATokenThatCannotBeProtectedWritesNothing) {
  scratch s;
  const std::string path = s.path("config.json");
  writeFile(path, "before");
  config c{.Base = "https://a", .token = "t"};
  auto refuse = [](std::string_view, bool) -> base::Result<std::string> { return base::Fail(base::New("no")); };
  EXPECT_TRUE(save(c, path, refuse));
  EXPECT_EQ(readFile(path), "before");
}

TEST(Config, DamagedOrForeignFiles) {
  fakeDesk desk;
  const std::string sealed = base::kStdBase64.Encode("sealed:tok");
  const std::string foreign = base::kStdBase64.Encode("another user's blob");
  struct row {
    const char* name;
    std::string file;  // "" for no file
    std::string base, login, token;
    bool logsToken;
  } rows[] = {
      {"missing", "", "", "", "", false},
      {"not JSON", "{\"base\": \"https://a\"", "", "", "", false},
      {"not an object", "[\"https://a\"]", "", "", "", false},
      {"a field of another type", "{\"base\": \"https://a\", \"login\": 7}", "", "", "", false},
      {"keys in another case", "{\"BASE\": \"https://a\", \"Login\": \"anna\", \"TOKEN\": \"" + sealed + "\"}",
       "https://a", "anna", "tok", false},
      {"token is no Base64", "{\"base\": \"https://a\", \"login\": \"anna\", \"token\": \"%%%\"}", "https://a", "anna",
       "", false},
      {"token of another user", "{\"base\": \"https://a\", \"login\": \"anna\", \"token\": \"" + foreign + "\"}",
       "https://a", "anna", "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scratch s;
    caughtLog log;
    if (!r.file.empty()) writeFile(s.path("config.json"), r.file);
    config c = loadConfig(s.path("config.json"), protectorOf(desk));
    EXPECT_EQ(c.Base, r.base);
    EXPECT_EQ(c.Login, r.login);
    EXPECT_EQ(c.token, r.token);
    EXPECT_EQ(log.has("token: "), r.logsToken);
  }
}

TEST(Language, ChoiceFileAndFallback) {
  scratch s;
  caughtLog log;
  EXPECT_EQ(chosenLang(s.path()), "");
  writeFile(langFile(s.path()), " de\r\n");
  EXPECT_EQ(chosenLang(s.path()), "de");
  setLang(s.path());
  EXPECT_EQ(tr::Current().Code, "de");

  // A language the program does not have follows the system's languages instead.
  writeFile(langFile(s.path()), "xx-Klingon");
  setLang(s.path());
  EXPECT_EQ(tr::Current().Code, windowsLang());

  chooseLang(s.path(), "uk");
  EXPECT_EQ(readFile(langFile(s.path())), "uk");
  EXPECT_EQ(tr::Current().Code, "uk");
  chooseLang(s.path(), "");
  EXPECT_FALSE(std::filesystem::exists(base::PathFromUtf8(langFile(s.path()))));
  chooseLang(s.path(), "");  // no file to delete is no failure
  EXPECT_FALSE(log.has("language: "));
  (void)tr::Set("en");
}

TEST(Language, MenuMarksTheChoice) {
  struct row {
    const char* file;  // nullptr: no file
    std::string marked;  // "" for "same as Windows"; "none" when nothing is marked
  } rows[] = {{nullptr, ""}, {"de", "de"}, {"ru", "ru"}, {"xx", "none"}};
  const auto langs = tr::List();
  for (const row& r : rows) {
    SCOPED_TRACE(r.file ? r.file : "no file");
    scratch s;
    if (r.file) writeFile(langFile(s.path()), r.file);
    auto items = langMenu(s.path(), nullptr);
    ASSERT_EQ(items.size(), langs.size() + 1);
    std::vector<std::string> checked;
    for (size_t i = 0; i < items.size(); i++)
      if (items[i].checked) checked.push_back(i == 0 ? "" : langs[i - 1].Code);
    EXPECT_EQ(checked, r.marked == "none" ? std::vector<std::string>{} : std::vector<std::string>{r.marked});
  }
}

TEST(Language, AChoiceFromTheMenuAppliesAndRunsTheFollowUp) {
  scratch s;
  int after = 0;
  auto items = langMenu(s.path(), [&] { after++; });
  const auto langs = tr::List();
  for (size_t i = 0; i < langs.size(); i++)
    if (langs[i].Code == "de") items[i + 1].run();
  EXPECT_EQ(tr::Current().Code, "de");
  EXPECT_EQ(chosenLang(s.path()), "de");
  EXPECT_EQ(after, 1);
  (void)tr::Set("en");
}

}  // namespace
}  // namespace klq::app
