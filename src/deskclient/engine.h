// The sync engine as its users see it: the operations of the session loop, the providers and the
// programs, and the results they hand back. The state, the tracker and the engine's own helpers
// are in deskclient/internal.h, which only the engine's files and its tests include.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deskclient/api.h"
#include "deskclient/disk.h"
#include "deskclient/folderengine.h"
#include "deskclient/names.h"
#include "deskclient/records.h"
#include "net/http.h"

namespace klq::dc {

using base::Context;

// The result of one sync pass.
struct Report {
  int Changed = 0;
  int Failed = 0;
  Error Err;
  std::vector<std::string> Failures;  // "label: err" of each failure, the first few
  std::vector<std::string> Placed;
  std::vector<std::string> Offline;
  std::chrono::nanoseconds Duration{0};
  int Sent = 0;
  std::vector<std::string> Conflicts;
  bool Waiting = false;

  // Counts a failure; the first one becomes Err as "label: err".
  void fail(std::string_view label, const Error& err);
};

// The engine; what a folder provider asks of it is FolderEngine.
class Engine : public FolderEngine {
 public:
  std::shared_ptr<dc::API> API;    // the server
  std::shared_ptr<dc::Disk> Disk;  // the folder
  std::string File;                // the state file; empty: nothing is read, saved or journalled
  std::string Host;                // this computer's name, for conflict copies
  std::chrono::nanoseconds Quiet{0};  // how long a changed path rests before it is sent
  // The most pages one pull of a change feed reads before the feed counts as endless: far more
  // than any real feed has (100 million changes at full pages).
  size_t FeedPages = 20000;
  // The most UTF-8 bytes of a local name where the folder's system counts them (Linux: 255);
  // names are clipped to fit. anyBytes on Windows, which counts UTF-16 units only.
  size_t NameBytes = SIZE_MAX;
  // The wall clock; tests replace it.
  std::function<std::chrono::system_clock::time_point()> Now = [] {
    return std::chrono::system_clock::now();
  };

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine() = default;

  // Checks the state against the folder once, after the provider is connected and before the first pass.
  virtual void Verify() = 0;
  // Writes the state file when the state changed since the last save.
  virtual Error Save() = 0;
  // One sync pass: pull, push, apply. The error is what ended the pass early, if anything did.
  [[nodiscard]] virtual std::pair<Report, Error> Sync(const Context& ctx) = 0;
  // Removes every placed item from the folder and forgets it; returns how many stayed (changed here).
  virtual int Wipe() = 0;

  // The key of the item placed at path.
  virtual std::optional<std::string> At(const std::string& path) = 0;
  // "" and the placed folders whose contents are known, sorted.
  virtual std::vector<std::string> Dirs() = 0;

  // --- local changes to the server (Touch, Came, TouchAll and Allow are FolderEngine's) ---
  // Whether a pass should run now for local reasons; answers false at once while a pass runs.
  virtual bool Due() = 0;
  // The paths that are not sent, with the status text of each.
  virtual std::map<std::string, std::string> Unsent() = 0;
  // The path being uploaded at this moment, or empty.
  virtual std::string Sending() = 0;
  // The upload under way: its path ("" when none), size, and the bytes the server holds of it so
  // far (a large file's are stored a chunk at a time).
  struct progress {
    std::string Path;
    int64_t Done = 0, Size = 0;
  };
  virtual progress SendingNow() = 0;
  // Whether local changes were noted that no pass has looked at yet, resting or due.
  virtual bool Touched() = 0;
  // The files of the open first-run question, and its answer: true sends them, false keeps them here.
  [[nodiscard]] virtual std::pair<std::vector<std::string>, std::function<void(bool)>> FirstFiles() = 0;
  // Deletions waiting for the user: names, number of files, and the answer (true deletes them).
  [[nodiscard]] virtual std::tuple<std::vector<std::string>, int, std::function<void(bool)>> Deletions() = 0;
  // How many paths are kept on this computer only.
  virtual int Kept() = 0;
  // Sends the kept paths after all.
  virtual void SendKept() = 0;

 protected:
  Engine() = default;
};

// Makes an engine and loads its state (file may be empty: nothing is read, saved or journalled).
std::unique_ptr<Engine> NewEngine(std::shared_ptr<API> api, std::shared_ptr<Disk> disk, std::string file);
// Deletes the state file, its backup and its journals; errors are ignored.
void RemoveState(const std::string& file);

}  // namespace klq::dc
