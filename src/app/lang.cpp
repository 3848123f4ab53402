#include "app/lang.h"

#include "app/menu.h"
#include "app/status.h"
#include "host/system.h"
#include "base/file.h"
#include "base/log.h"
#include "tr/tr.h"

namespace klq::app {

std::string langFile(const std::string& dir) { return host::joinPath(dir, "language"); }

std::string chosenLang(const std::string& dir) {
  auto text = base::ReadWholeFile(langFile(dir));
  if (!text) return "";
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text->find_last_not_of(" \t\r\n");
  return text->substr(first, last - first + 1);
}

std::string windowsLang() {
  auto langs = preferredLanguages();
  if (!langs) {
    base::Logf("languages: %v", langs.error());
    return tr::Match({});
  }
  return tr::Match(*langs);
}

void setLang(const std::string& dir) {
  const std::string chosen = chosenLang(dir);
  if (!chosen.empty() && tr::Set(chosen)) return;
  (void)tr::Set(windowsLang());  // Match names only languages the program has
}

namespace {
base::Error writeChoice(const std::string& dir, const std::string& code) {
  if (code.empty()) {
    base::Error err = base::RemoveFile(langFile(dir));
    return base::Is(err, base::ErrNotFound) ? base::Error() : err;
  }
  KLQ_TRY(host::makeDataDir(dir));
  KLQ_TRY_ASSIGN(base::File f, base::File::Open(langFile(dir), base::File::kWrite));
  KLQ_TRY(f.Write(code));
  return f.Close();
}
}  // namespace

void chooseLang(const std::string& dir, const std::string& code) {
  if (base::Error err = writeChoice(dir, code)) base::Logf("language: %v", err);
  setLang(dir);
  status().changed();
}

std::vector<menuItem> langMenu(const std::string& dir, std::function<void()> after) {
  const std::string chosen = chosenLang(dir);
  std::vector<menuItem> items;
  auto pick = [dir, after](std::string code) {
    return [dir, after, code] {
      chooseLang(dir, code);
      if (after) after();
    };
  };
  items.push_back({.text = tr::T("Как в Windows"), .checked = chosen.empty(), .run = pick("")});
  for (const tr::Lang& l : tr::List())
    items.push_back({.text = l.Name, .checked = !chosen.empty() && l.Code == chosen, .run = pick(l.Code)});
  return items;
}

std::string langItemText() {
  const std::string t = tr::T("Язык");
  return t == "Language" ? t : t + " / Language";
}

}  // namespace klq::app
