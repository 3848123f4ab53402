// The catalog's rules over made-up catalog files, independent of the shipped ones.
#include <gtest/gtest.h>

#include "tr/catalog.h"

namespace klq::tr {
namespace {

const base::EmbeddedFile kFiles[] = {
    {"en.json", R"({"_name": "English", "_decimal": ".",
       "подключение отменено": "connection cancelled",
       "имя занято": "the name is taken",
       "только en": "en only",
       "пусто": "",
       "Не отправлено на сервер: %d": "Not sent to the server: %d",
       "не удалось подключить папку: %w": "could not connect the folder: %w"})"},
    {"de.json", R"({"_name": "Deutsch", "_decimal": ",",
       "подключение отменено": "Verbindung abgebrochen",
       "имя занято": "Name vergeben",
       "только en": "",
       "число": 5})"},
    {"xx.json", R"({"_name": "Xx", "_rtl": "yes"})"},
    {"yy.json", R"({"_name": "Yy", "_decimal": "", "_rtl": true})"},
    {"broken.json", R"({"_name": "Broken", )"},
    {"array.json", R"(["_name", "Array"])"},
    {"pt.json", R"({"_name": "Português"})"},
    {"uz.json", R"({"_name": "Oʻzbekcha"})"},
    {"uz-Cyrl.json", R"({"_name": "Ўзбекча"})"},
    {"zh-Hans.json", R"({"_name": "简体中文"})"},
    {"zh-Hant.json", R"({"_name": "繁體中文"})"},
};

TEST(Catalog, LookupFallsBackToEnglishThenKey) {
  Catalog cat(kFiles);
  struct Case {
    const char *lang, *key, *want;
  } const cases[] = {
      {"ru", "имя занято", "имя занято"},  // Russian never consults a catalog
      {"de", "имя занято", "Name vergeben"},
      {"de", "только en", "en only"},  // an empty text is no translation
      {"de", "число", "число"},        // nor is a number
      {"de", "неизвестный ключ", "неизвестный ключ"},
      {"de", "пусто", "пусто"},
      {"xx", "подключение отменено", "connection cancelled"},
      {"en", "только en", "en only"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cat.Set(c.lang)) << c.lang;
    EXPECT_EQ(cat.T(c.key), c.want) << c.lang << " " << c.key;
  }
}

TEST(Catalog, FormatsAlwaysAndTIsVerbatim) {
  Catalog cat(kFiles);
  EXPECT_EQ(cat.F("Не отправлено на сервер: %d", 3), "Не отправлено на сервер: 3");
  EXPECT_EQ(cat.F("готово на 100%%"), "готово на 100%");
  EXPECT_EQ(cat.T("готово на 100%%"), "готово на 100%%");
  cat.Set("en");
  EXPECT_EQ(cat.F("Не отправлено на сервер: %d", 3), "Not sent to the server: 3");
}

TEST(Catalog, ErrorFollowsLanguageErrorfIsFixed) {
  Catalog cat(kFiles);
  const base::Error cancelled = cat.Error("подключение отменено");
  EXPECT_EQ(cancelled.Message(), "подключение отменено");
  ASSERT_NE(base::As<text>(cancelled), nullptr);
  EXPECT_EQ(base::As<text>(cancelled)->ru, "подключение отменено");

  cat.Set("en");
  EXPECT_EQ(cancelled.Message(), "connection cancelled");
  const base::Error plain = base::New("access denied");
  const base::Error fixed = cat.Errorf("не удалось подключить папку: %w", plain);
  const base::Error wrapped = cat.Errorf("не удалось подключить папку: %w", cancelled);

  cat.Set("de");
  EXPECT_EQ(cancelled.Message(), "Verbindung abgebrochen");
  EXPECT_EQ(fixed.Message(), "could not connect the folder: access denied");
  EXPECT_EQ(wrapped.Message(), "could not connect the folder: connection cancelled");
  EXPECT_TRUE(base::Is(fixed, plain));
  EXPECT_TRUE(base::Is(wrapped, cancelled));
  EXPECT_FALSE(base::Is(wrapped, cat.Error("подключение отменено"))) << "identity, not key";
}

TEST(Catalog, LanguageDetails) {
  Catalog cat(kFiles);
  struct Case {
    const char* lang;
    const char* decimal;
    bool rtl;
  } const cases[] = {
      {"ru", ",", false},
      {"en", ".", false},
      {"de", ",", false},
      {"xx", ".", false},  // no "_decimal"; a non-boolean "_rtl"
      {"yy", ".", true},   // empty "_decimal"
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cat.Set(c.lang)) << c.lang;
    EXPECT_EQ(cat.Current().Code, c.lang);
    EXPECT_EQ(cat.Decimal(), c.decimal) << c.lang;
    EXPECT_EQ(cat.RTL(), c.rtl) << c.lang;
  }
  EXPECT_EQ(cat.Current().Name, "Yy");
}

TEST(Catalog, ListIsByNameBytesAndSkipsDamagedFiles) {
  Catalog cat(kFiles);
  std::vector<std::string> codes;
  for (const Lang& l : cat.List()) {
    codes.push_back(l.Code);
    EXPECT_TRUE(l.texts.empty()) << l.Code;
  }
  const std::vector<std::string> want = {"de", "en", "uz", "pt", "xx", "yy", "uz-Cyrl", "ru", "zh-Hans", "zh-Hant"};
  EXPECT_EQ(codes, want);
  EXPECT_TRUE(cat.List()[5].RTL);
  EXPECT_EQ(cat.List()[7].Name, "Русский");
}

TEST(Catalog, SetUnknownChangesNothing) {
  Catalog cat(kFiles);
  EXPECT_EQ(cat.Current().Code, "ru");
  ASSERT_TRUE(cat.Set("de"));
  for (const char* code : {"sr", "broken", "array", "", "DE", "de.json"}) {
    EXPECT_FALSE(cat.Set(code)) << code;
    EXPECT_EQ(cat.Current().Code, "de");
  }
  EXPECT_TRUE(cat.Set("ru"));
  EXPECT_EQ(cat.T("имя занято"), "имя занято");
}

TEST(Catalog, Match) {
  Catalog cat(kFiles);
  struct Case {
    std::vector<std::string> tags;
    const char* want;
  } const cases[] = {
      {{"ru-RU"}, "ru"},
      {{"pt-BR"}, "pt"},
      {{"uz-Cyrl-UZ"}, "uz-Cyrl"},
      {{"UZ-CYRL"}, "uz-Cyrl"},
      {{"uz-Latn-UZ"}, "uz"},
      {{"zh-CN"}, "zh-Hans"},
      {{"zh"}, "zh-Hans"},
      {{"zh-TW"}, "zh-Hant"},
      {{"zh_TW"}, "zh-Hant"},
      {{"zh-HK"}, "zh-Hant"},
      {{"zh-mo"}, "zh-Hant"},
      {{"zh-Hans-HK"}, "zh-Hans"},
      {{"zh-Hant-CN"}, "zh-Hant"},
      {{"sr-Latn-RS", "de-DE"}, "de"},
      {{"sr-Latn-RS"}, "en"},
      {{"", "xx"}, "xx"},
      {{}, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(cat.Match(c.tags), c.want) << (c.tags.empty() ? "(none)" : c.tags[0]);
}

}  // namespace
}  // namespace klq::tr
