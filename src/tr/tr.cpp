#include "tr/tr.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "tr/catalog.h"

namespace klq::tr {

namespace {

// Fills a language from one catalog file; false when the file is not a JSON object.
bool Decode(std::string_view data, Lang& lang) {
  try {
    const auto doc = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (!doc.is_object()) return false;
    for (const auto& [key, value] : doc.items()) {
      if (key == "_name") {
        if (value.is_string()) lang.Name = value.get<std::string>();
      } else if (key == "_decimal") {
        if (value.is_string()) lang.decimal = value.get<std::string>();
      } else if (key == "_rtl") {
        lang.RTL = value.is_boolean() && value.get<bool>();
      } else if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        lang.texts.insert_or_assign(key, value.get<std::string>());
      }
    }
    return true;
  } catch (...) {  // parse reports through is_discarded; anything else is a damaged file too
    return false;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The catalog code a Windows language tag asks for.
std::string Candidate(std::string tag) {
  std::replace(tag.begin(), tag.end(), '_', '-');
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t dash = tag.find('-', start);
    pieces.push_back(tag.substr(start, dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  const std::string base = Lower(pieces[0]);
  std::string script;
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].size() != 4) continue;
    script = Lower(pieces[i]);
    script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(script[0])));
  }
  if (base == "uz") return script == "Cyrl" ? "uz-Cyrl" : "uz";
  if (base == "zh") {
    if (script.empty()) {
      script = "Hans";
      for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string region = Upper(pieces[i]);
        if (region == "TW" || region == "HK" || region == "MO") script = "Hant";
      }
    }
    return "zh-" + script;
  }
  return base;
}

}  // namespace

Catalog::Catalog(std::span<const base::EmbeddedFile> files) {
  langs_["ru"] = std::make_unique<Lang>(Lang{.Code = "ru", .Name = "Русский", .RTL = false, .decimal = ",", .texts = {}});
  for (const base::EmbeddedFile& f : files) {
    std::string code(f.name.substr(0, f.name.rfind('.')));
    if (code.empty()) continue;
    auto lang = std::make_unique<Lang>();
    if (!Decode(f.data, *lang)) continue;
    lang->Code = code;
    langs_[code] = std::move(lang);
  }
  for (const auto& [code, lang] : langs_) sorted_.push_back(lang.get());
  // std::string compares as unsigned bytes, so this is the order of the UTF-8 bytes
  std::stable_sort(sorted_.begin(), sorted_.end(), [](const Lang* a, const Lang* b) { return a->Name < b->Name; });
  if (auto it = langs_.find("en"); it != langs_.end()) en_ = it->second.get();
  current_.store(langs_.find("ru")->second.get(), std::memory_order_release);
}

std::string_view Catalog::Lookup(std::string_view key) const {
  const Lang& cur = Current();
  if (cur.Code == "ru") return key;
  if (auto it = cur.texts.find(key); it != cur.texts.end()) return it->second;
  if (en_) {
    if (auto it = en_->texts.find(key); it != en_->texts.end()) return it->second;
  }
  return key;
}

base::Error Catalog::Error(std::string key) const { return base::Make<text>(std::move(key), this); }

bool Catalog::Set(std::string_view code) {
  const auto it = langs_.find(code);
  if (it == langs_.end()) return false;
  current_.store(it->second.get(), std::memory_order_release);
  return true;
}

std::string Catalog::Match(const std::vector<std::string>& tags) const {
  for (const std::string& tag : tags) {
    std::string code = Candidate(tag);
    if (langs_.contains(code)) return code;
  }
  return "en";
}

std::string Catalog::Decimal() const {
  const Lang& cur = Current();
  return cur.decimal.empty() ? "." : cur.decimal;
}

std::vector<Lang> Catalog::List() const {
  std::vector<Lang> out;
  out.reserve(sorted_.size());
  for (const Lang* l : sorted_) out.push_back(Lang{.Code = l->Code, .Name = l->Name, .RTL = l->RTL, .decimal = {}, .texts = {}});
  return out;
}

Catalog& Global() {
  // Built on first use, also from other modules' static initialisers; never destroyed, so errors
  // read during shut-down still find their texts.
  static Catalog* const catalog = new Catalog(base::LangFiles());
  return *catalog;
}

std::string text::Message() const {
  return std::string((catalog_ ? *catalog_ : Global()).Lookup(ru));
}

std::string T(std::string_view key) { return Global().T(key); }

std::string FArgs(std::string_view key, std::span<const base::FmtArg> values) {
  return base::FormatArgs(Global().Lookup(key), values);
}

base::Error ErrorfArgs(std::string_view key, std::span<const base::FmtArg> values) {
  return base::ErrorfArgs(Global().Lookup(key), values);
}

base::Error Error(std::string key) { return base::Make<text>(std::move(key)); }

bool Set(std::string_view code) { return Global().Set(code); }
std::string Match(const std::vector<std::string>& tags) { return Global().Match(tags); }
const Lang& Current() { return Global().Current(); }
bool RTL() { return Global().RTL(); }
std::string Decimal() { return Global().Decimal(); }
std::vector<Lang> List() { return Global().List(); }

}  // namespace klq::tr
