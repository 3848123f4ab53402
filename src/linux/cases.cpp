// Names that differ only in letter case. The server tells no letter case apart, as Windows does,
// and the engine indexes and compares paths that way: of two such names in one folder only one can
// go to the server, and the other would stand for it in every look the engine takes. So the folder
// never makes a second one (programs get EEXIST, the engine ErrNameTaken), and a pair left by an
// earlier version stays on this computer: the engine never sees the second name, which the status
// lists as not sent.
#include <dirent.h>

#include <cstring>
#include <unordered_map>

#include "base/log.h"
#include "base/text.h"
#include "linux/internal.h"
#include "tr/tr.h"

namespace klq::linux {

namespace {

// What the engine hears of programs' changes, less the paths at or below a name kept from it.
class sparing final : public dc::FolderEngine {
 public:
  sparing(std::shared_ptr<dc::FolderEngine> e, std::function<bool(const std::string&)> hidden)
      : e_(std::move(e)), hidden_(std::move(hidden)) {}
  Result<std::unique_ptr<net::Body>> Open(const base::Context& ctx, const std::string& key, int64_t offset,
                                          int64_t length) override {
    return e_->Open(ctx, key, offset, length);
  }
  std::pair<dc::Loaded, Error> Load(const base::Context& ctx, const std::string& key) override {
    return e_->Load(ctx, key);
  }
  std::vector<std::string> Gave(const std::string& key) override { return e_->Gave(key); }
  bool Holds(const std::string& key, const std::string& full) override { return e_->Holds(key, full); }
  std::optional<int64_t> FileSize(const std::string& key) override { return e_->FileSize(key); }
  std::vector<std::string> Paths() override { return e_->Paths(); }
  void Touch(const std::vector<std::string>& paths) override {
    if (auto p = spared(paths); !p.empty()) e_->Touch(p);
  }
  void Came(const std::vector<std::string>& paths) override {
    if (auto p = spared(paths); !p.empty()) e_->Came(p);
  }
  void TouchAll() override { e_->TouchAll(); }
  bool Allow(const dc::Departure& d) override { return e_->Allow(d); }

 private:
  std::vector<std::string> spared(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (auto& p : paths)
      if (!hidden_(p)) out.push_back(p);
    return out;
  }
  std::shared_ptr<dc::FolderEngine> e_;
  std::function<bool(const std::string&)> hidden_;
};

}  // namespace

std::string Folder::twinLocked(const std::string& path, const std::string& except) {
  const std::string name = nameOf(path);
  DIR* d = ::opendir(full(dc::parentOf(path)).c_str());
  if (!d) return {};
  std::string twin;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name == name || e->d_name == except || !std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
      continue;
    if (base::EqualFold(e->d_name, name)) {
      twin = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return twin;
}

bool Folder::clashLocked(const char* what, const std::string& path, const std::string& except) {
  std::string twin = twinLocked(path, except);
  if (twin.empty()) return false;
  base::Logf("%s %s: refused: %s is there, and the server does not tell names apart by letter case", what, path,
             dc::joinPath(dc::parentOf(path), twin));
  return true;
}

void Folder::findTwinsLocked(const std::string& dir) {
  DIR* d = ::opendir(full(dir).c_str());
  if (!d) return;
  std::vector<std::pair<std::string, bool>> names;  // name, is a folder
  while (struct dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    bool isDir = e->d_type == DT_DIR;
    struct stat st {};
    if (e->d_type == DT_UNKNOWN && ::lstat(full(dc::joinPath(dir, e->d_name)).c_str(), &st) == 0)
      isDir = S_ISDIR(st.st_mode);  // a file system that does not say
    names.emplace_back(e->d_name, isDir);
  }
  ::closedir(d);
  // The name kept for the engine of each group: the placeholder's, else the first in byte order.
  std::unordered_map<std::string, std::string> kept;  // folded -> name
  std::sort(names.begin(), names.end());
  for (auto& [n, _] : names) {
    auto [it, first] = kept.try_emplace(base::FoldKey(n), n);
    if (!first && !store_->get(dc::joinPath(dir, it->second)) && store_->get(dc::joinPath(dir, n))) it->second = n;
  }
  for (auto& [n, isDir] : names) {
    std::string path = dc::joinPath(dir, n);
    const std::string& k = kept.at(base::FoldKey(n));
    if (k != n) {
      // Whatever an earlier version recorded of it, it is not the server's item.
      if (store_->get(path))
        if (Error err = store_->drop(path)) base::Logf("%s: %v", path, err);
      twins_[path] = dc::joinPath(dir, k);
      base::Logf("%s stays on this computer: %s is there too, and the server does not tell names apart by letter case",
                 path, twins_[path]);
      continue;
    }
    if (isDir) findTwinsLocked(path);
  }
}

bool Folder::hidden(const std::string& path) {
  std::lock_guard l(mu_);
  return hiddenLocked(path);
}

bool Folder::hiddenLocked(const std::string& path) const {
  if (twins_.empty()) return false;
  for (std::string p = path; !p.empty(); p = dc::parentOf(p))
    if (twins_.count(p)) return true;
  return false;
}

void Folder::spare(std::shared_ptr<dc::FolderEngine>& eng) {
  std::weak_ptr<Folder> self = weak_from_this();
  eng = std::make_shared<sparing>(std::move(eng), [self](const std::string& p) {
    auto f = self.lock();
    return f && f->hidden(p);
  });
}

void Folder::unhideLocked(const std::string& path) {
  auto [a, b] = std::pair(twins_.lower_bound(path), twins_.lower_bound(path + "/\xff"));
  for (auto it = a; it != b;)
    it = it->first == path || it->first.starts_with(path + "/") ? twins_.erase(it) : std::next(it);
}

std::map<std::string, std::string> Folder::unsent() {
  std::lock_guard l(mu_);
  std::map<std::string, std::string> out;
  for (auto& [p, _] : twins_) out[p] = tr::T("на сервере это имя уже занято");
  return out;
}

}  // namespace klq::linux
