// The shipped catalogs: complete, consistent with English, and reachable through the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "tr/catalog.h"

namespace klq::tr {
namespace {

using nlohmann::json;

const std::set<std::string> kRTL = {"ur", "ar", "fa"};
const std::set<std::string> kMeta = {"_name", "_decimal", "_rtl"};

std::string CodeOf(const base::EmbeddedFile& f) { return std::string(f.name.substr(0, f.name.rfind('.'))); }

json Parse(const base::EmbeddedFile& f) { return json::parse(f.data.begin(), f.data.end(), nullptr, false); }

// The placeholders of a text in order, "%%" left out.
std::vector<std::string> Verbs(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    size_t j = i + 1;
    while (j < s.size() && std::string_view("-+ #0123456789.").find(s[j]) != std::string_view::npos) ++j;
    if (j < s.size() && s[j] != '%') out.push_back(s.substr(i, j - i + 1));
    i = j;
  }
  return out;
}

const base::EmbeddedFile* Find(std::string_view name) {
  for (const auto& f : base::LangFiles())
    if (f.name == name) return &f;
  return nullptr;
}

class Shipped : public ::testing::Test {
 protected:
  void TearDown() override { Set("ru"); }
};

TEST(Catalogs, CompleteAndConsistentWithEnglish) {
  const base::EmbeddedFile* en_file = Find("en.json");
  ASSERT_NE(en_file, nullptr);
  const json en = Parse(*en_file);
  ASSERT_TRUE(en.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : en.items())
    if (!kMeta.contains(k)) keys.push_back(k);
  EXPECT_EQ(keys.size(), 151u);

  for (const auto& f : base::LangFiles()) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_TRUE(f.name.ends_with(".json"));
    const std::string code = CodeOf(f);
    const json doc = Parse(f);
    ASSERT_TRUE(doc.is_object()) << "not a JSON object";
    EXPECT_TRUE(doc.contains("_name") && doc["_name"].is_string() && !doc["_name"].get<std::string>().empty());
    EXPECT_TRUE(doc.contains("_decimal") && doc["_decimal"].is_string());
    EXPECT_EQ(doc.contains("_rtl") && doc["_rtl"] == true, kRTL.contains(code)) << "_rtl";
    for (const auto& k : keys) {
      if (!doc.contains(k) || !doc[k].is_string()) {
        ADD_FAILURE() << "missing " << k;
        continue;
      }
      const std::string t = doc[k].get<std::string>();
      EXPECT_FALSE(t.empty()) << "empty " << k;
      EXPECT_EQ(Verbs(t), Verbs(k)) << k << " -> " << t;
    }
    for (const auto& [k, v] : doc.items())
      EXPECT_TRUE(kMeta.contains(k) || std::find(keys.begin(), keys.end(), k) != keys.end()) << "unknown key " << k;
  }
}

TEST(Catalogs, MenuOrder) {
  const std::vector<Lang> list = List();
  EXPECT_EQ(list.size(), base::LangFiles().size() + 1);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Lang& a, const Lang& b) { return a.Name < b.Name; }));
  auto at = [&](std::string_view code) {
    return std::find_if(list.begin(), list.end(), [&](const Lang& l) { return l.Code == code; }) - list.begin();
  };
  const auto ru = at("ru");
  ASSERT_LT(ru, std::ssize(list));
  EXPECT_EQ(list[ru].Name, "Русский");
  if (Find("ky.json") && Find("tg.json")) {
    EXPECT_EQ(at("ky") + 1, ru);
    EXPECT_EQ(ru + 1, at("tg"));
  }
  for (const Lang& l : list) EXPECT_EQ(l.RTL, kRTL.contains(l.Code)) << l.Code;
}

TEST_F(Shipped, EveryLanguageTranslates) {
  const char* sample[] = {"Закрыть программу", "Всё обновлено", "подключение отменено", "Не отправлено на сервер: %d",
                          "Вход в KL&Q"};
  const base::Error cancelled = Error("подключение отменено");
  for (const auto& f : base::LangFiles()) {
    const std::string code = CodeOf(f);
    SCOPED_TRACE(code);
    const json doc = Parse(f);
    ASSERT_TRUE(Set(code));
    EXPECT_EQ(Current().Code, code);
    EXPECT_EQ(RTL(), kRTL.contains(code));
    const std::string dec = doc.value("_decimal", "");
    EXPECT_EQ(Decimal(), dec.empty() ? "." : dec);
    for (const char* key : sample) {
      EXPECT_NE(T(key), key) << key;
      EXPECT_EQ(T(key), doc.value(key, "")) << key;
    }
    EXPECT_EQ(cancelled.Message(), T("подключение отменено"));
  }
  ASSERT_TRUE(Set("ru"));
  EXPECT_EQ(cancelled.Message(), "подключение отменено");
  EXPECT_EQ(F("Не отправлено на сервер: %d", 3), "Не отправлено на сервер: 3");
  EXPECT_EQ(Decimal(), ",");
}

}  // namespace
}  // namespace klq::tr
