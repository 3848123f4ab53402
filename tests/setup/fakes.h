// A file system, shell and client in memory for the setup steps, with the faults a test arranges.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "setup/setup.h"

namespace klq::setup::testing {

class fakeMachine final : public Machine {
 public:
  std::map<std::string, std::string> files;  // by cleaned, folded path: content
  std::set<std::string> dirs;                // cleaned, folded
  std::vector<std::string> ops;              // "copy a b", "rename a b", "remove a", ... as called
  std::vector<std::string> shortcuts;        // "link -> target (description)"
  // A step fails when this returns an error for its op text.
  std::function<base::Error(const std::string& op)> fault;
  base::Error stopResult;
  std::vector<bool> stopped;  // the forUninstall of every stopClient
  int hidden = 0;

  static std::string k(const std::string& p) { return base::FoldKey(cleanPath(p)); }
  void put(const std::string& path, std::string content) { files[k(path)] = std::move(content); }
  std::string content(const std::string& path) { return files.contains(k(path)) ? files[k(path)] : "<none>"; }

  bool exists(const std::string& p) override { return files.contains(k(p)) || dirs.contains(k(p)); }
  base::Result<uint64_t> fileSize(const std::string& p) override {
    if (!files.contains(k(p))) return base::Fail(base::ErrNotFound);
    return files[k(p)].size();
  }
  base::Error makeDirs(const std::string& p) override {
    KLQ_TRY(step("mkdir " + p));
    for (std::string d = cleanPath(p); !d.empty() && d != dirOf(d); d = dirOf(d)) dirs.insert(k(d));
    return {};
  }
  base::Error copyFile(const std::string& from, const std::string& to) override {
    KLQ_TRY(step("copy " + from + " " + to));
    if (!files.contains(k(from))) return base::ErrNotFound;
    files[k(to)] = files[k(from)];
    return {};
  }
  base::Error rename(const std::string& from, const std::string& to) override {
    KLQ_TRY(step("rename " + from + " " + to));
    if (!files.contains(k(from))) return base::ErrNotFound;
    if (files.contains(k(to))) return base::New("exists");
    files[k(to)] = files[k(from)];
    files.erase(k(from));
    return {};
  }
  base::Error removeFile(const std::string& p) override {
    KLQ_TRY(step("remove " + p));
    return files.erase(k(p)) ? base::Error() : base::ErrNotFound;
  }
  base::Error removeAll(const std::string& p) override {
    KLQ_TRY(step("removeAll " + p));
    const std::string pre = k(p) + "\\";
    std::erase_if(files, [&](auto& f) { return f.first.starts_with(pre); });
    std::erase_if(dirs, [&](auto& d) { return d == k(p) || d.starts_with(pre); });
    return {};
  }
  base::Error removeDir(const std::string& p) override {
    KLQ_TRY(step("rmdir " + p));
    const std::string pre = k(p) + "\\";
    for (auto& [f, c] : files)
      if (f.starts_with(pre)) return base::New("not empty");
    for (auto& d : dirs)
      if (d.starts_with(pre)) return base::New("not empty");
    dirs.erase(k(p));
    return {};
  }
  base::Error makeShortcut(const std::string& link, const std::string& target, const std::string& d) override {
    KLQ_TRY(step("shortcut " + link));
    shortcuts.push_back(link + " -> " + target + " (" + d + ")");
    return {};
  }
  base::Error stopClient(bool forUninstall) override {
    ops.push_back(forUninstall ? "stop to leave" : "stop");
    stopped.push_back(forUninstall);
    return stopResult;
  }
  void hideFromExplorer() override {
    ops.push_back("hide");
    hidden++;
  }
  std::string today() override { return "20261218"; }
  void pause(std::chrono::milliseconds d) override { ops.push_back("pause " + std::to_string(d.count())); }

 private:
  base::Error step(const std::string& op) {
    ops.push_back(op);
    return fault ? fault(op) : base::Error();
  }
};

}  // namespace klq::setup::testing
