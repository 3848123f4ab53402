// The module state behind tr.h: the registered languages and the current one. The program uses one
// instance built from the compiled-in catalogs; tests build their own from files they make up.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "base/embed.h"
#include "tr/tr.h"

namespace klq::base {
// The compiled-in catalog files ("<code>.json" each).
std::span<const EmbeddedFile> LangFiles();
}  // namespace klq::base

namespace klq::tr {

class Catalog {
 public:
  // Registers the built-in Russian, then every file that is a JSON object, under its file name
  // without the extension; damaged files are skipped. Russian starts as current.
  explicit Catalog(std::span<const base::EmbeddedFile> files);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The key's text in the current language; the result lives as long as the key or the catalog.
  std::string_view Lookup(std::string_view key) const;

  std::string T(std::string_view key) const { return std::string(Lookup(key)); }
  template <class... Args>
  std::string F(std::string_view key, const Args&... values) const {
    const std::array<base::FmtArg, sizeof...(Args)> a{base::FmtArg(values)...};
    return base::FormatArgs(Lookup(key), a);
  }
  template <class... Args>
  base::Error Errorf(std::string_view key, const Args&... values) const {
    const std::array<base::FmtArg, sizeof...(Args)> a{base::FmtArg(values)...};
    return base::ErrorfArgs(Lookup(key), a);
  }
  // A `text` error bound to this catalog, which must outlive it.
  base::Error Error(std::string key) const;

  bool Set(std::string_view code);
  std::string Match(const std::vector<std::string>& tags) const;
  const Lang& Current() const { return *current_.load(std::memory_order_acquire); }
  bool RTL() const { return Current().RTL; }
  std::string Decimal() const;
  std::vector<Lang> List() const;

 private:
  std::map<std::string, std::unique_ptr<const Lang>, std::less<>> langs_;
  std::vector<const Lang*> sorted_;
  const Lang* en_ = nullptr;
  std::atomic<const Lang*> current_;
};

// The program's catalog, loaded from LangFiles() on first use; it is never destroyed.
Catalog& Global();

}  // namespace klq::tr
