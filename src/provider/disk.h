// The Cloud Files provider: the engine's Disk on a Windows sync root, and the other direction,
// the platform's callbacks for content, folder listings and permission to delete or rename, the
// folder watcher and the keepers that carry out the user's pinning in Explorer.
//
// It reaches the platform only through winsys::Sys, so that it runs on winsys::Sim as well.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "deskclient/disk.h"
#include "deskclient/records.h"
#include "deskclient/folderengine.h"
#include "provider/pool.h"
#include "winsys/sys.h"

namespace klq::provider {

using base::Error;
using base::Result;
using winsys::CF_CALLBACK_INFO;
using winsys::CF_CALLBACK_PARAMETERS;
using winsys::CF_OPERATION_INFO;
using winsys::CF_OPERATION_PARAMETERS;
using winsys::HRESULT;

// An HRESULT as an error: none for success; a wrapped Win32 error (0x8007xxxx) as its code, so
// that it compares with plain codes; any other failure as its full 32-bit value.
Error hresult(HRESULT hr);

// The prefix of every placeholder identity; the item key follows it.
inline constexpr std::string_view kIdentityPrefix = "klq1|";

// One content transfer in progress.
struct fetch {
  int64_t key = 0;   // the platform's transfer key
  int64_t from = 0;  // a multiple of 4,096
  int64_t to = 0;    // a multiple of 4,096, or the file's size
  base::CancelFunc cancel;
};

// Paths whose keeping failed, carried to the next sync pass; one for the process.
class retryList {
 public:
  void add(const std::string& path);
  std::vector<std::string> take();

 private:
  base::Mutex mu_;
  std::set<std::string> paths_ KLQ_GUARDED_BY(mu_);
};
retryList& retries();

// What the session gives the provider besides the folder.
struct Hooks {
  std::function<void()> nudge;    // ask for an early sync pass; never waits
  std::function<void()> changed;  // the status line's text may have changed
  std::string version = "0.1.0";  // the client's version text
  base::Clock* clock = nullptr;   // for retry waits, progress reports and listing limits
};

class disk final : public dc::Disk, public std::enable_shared_from_this<disk> {
 public:
  static std::shared_ptr<disk> newDisk(std::shared_ptr<winsys::Sys> sys, std::string root, Hooks hooks = {});
  ~disk() override;

  // --- registration and connection ---
  Error registerRoot();
  Error unregisterRoot();
  Error connect(std::shared_ptr<dc::FolderEngine> eng);
  void disconnect();
  // Waits until every task the provider started has ended (they end once it is disconnected and
  // their platform calls have returned).
  void wait();

  Error cfCall(std::string_view function, const std::function<HRESULT()>& call);
  Error cfExecute(CF_OPERATION_INFO& op, CF_OPERATION_PARAMETERS& params);
  std::string full(std::string_view rel) const;
  std::optional<std::string> within(std::u16string_view normalized) const;
  bool mine(const CF_CALLBACK_INFO& info) const;
  static CF_OPERATION_INFO op(const CF_CALLBACK_INFO& info, winsys::CF_OPERATION_TYPE type);
  void kick();
  const std::string& root() const { return root_; }
  bool connected() const { return conn_.load() != 0; }

  // --- callbacks ---
  void onFetchData(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params);
  void onCancelFetchData(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params);
  void onFetchPlaces(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params);
  void onDelete(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params);
  void onRename(const CF_CALLBACK_INFO& info, const CF_CALLBACK_PARAMETERS& params);

  // --- the Disk operations ---
  Error Adopt(const std::string& path, const dc::Entry& ent, const dc::Local& seen) override;
  Error Aside(const std::string& path, const std::string& to) override;
  std::vector<Error> Create(const std::string& dir, const std::vector<dc::Entry>& ents) override;
  Result<std::string> Key(const std::string& path) override;
  Result<std::vector<std::string>> List(const std::string& path) override;
  Error Move(const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<dc::LocalFile>> Open(const std::string& path) override;
  Error Remove(const std::string& path) override;
  Error SetWrite(const std::string& path, bool write) override;
  Error Sleep(const std::string& path) override;
  Result<dc::Local> Stat(const std::string& path) override;
  Error Update(const std::string& path, const dc::Entry& ent) override;

  // --- watching and keeping ---
  void look(const std::vector<std::string>& paths);
  Error settle(const std::string& path, bool fromGets);
  // Marks path as no longer downloading and tells the hooks.
  void finished(const std::string& path);
  int keeping();
  // Transfers asked for that wait for one of the six places that stream at once.
  int waitingForRoom() const { return waiting_.load(); }

  // One placeholder's state as the provider reads it.
  struct mark {
    std::string key;
    bool inSync = false;
    bool ours = false;
  };
  class handle;  // an open handle, closed on the way out

 private:
  disk(std::shared_ptr<winsys::Sys> sys, std::string root, Hooks hooks);
  std::shared_ptr<dc::FolderEngine> engine();
  void nudge();
  // The root's path on its volume as Windows reports it, without the volume's name.
  Result<std::u16string> finalTail();
  // The relative path of a normalized path below tail (a path on the volume without its name).
  static std::optional<std::string> below(std::u16string_view tail, std::u16string_view normalized);
  template <class F>
  void task(pool* on, F&& f);

  void progress();
  void send(base::Context ctx, std::shared_ptr<fetch> f, std::string key, CF_OPERATION_INFO header);
  Error attempts(const base::Context& ctx, const std::string& key, const CF_OPERATION_INFO& header, int64_t& pos,
                 const fetch& f);
  Error stream(const base::Context& ctx, const std::string& key, const CF_OPERATION_INFO& header, int64_t& pos,
               const fetch& f);
  void watch();
  void keep();
  void overflowed();
  void ack(const CF_CALLBACK_INFO& info, winsys::CF_OPERATION_TYPE type, std::optional<std::string> target,
           bool inScope);
  bool allow(const std::string& key, const std::string& path, const std::optional<std::string>& target, bool inScope);

  Result<handle> open(const std::string& path, winsys::DWORD access, winsys::DWORD share);
  Result<winsys::DWORD> attrs(const std::string& path);
  Result<mark> info(const handle& h);
  Result<mark> marked(const handle& h);
  struct stamped {
    int64_t size = 0;
    int64_t mtime = 0;  // nanoseconds since the Unix epoch
    bool dir = false;
  };
  Result<stamped> stamp(winsys::HANDLE h);
  void writable(const std::string& path, winsys::DWORD attributes, bool on);
  Error setPin(const handle& h, winsys::CF_PIN_STATE state);
  Error doMove(const std::string& from, const std::string& to);

  const std::shared_ptr<winsys::Sys> sys_;
  const std::string root_;
  Hooks hooks_;
  base::Clock& clock_;
  std::atomic<int64_t> conn_{0};
  mutable base::Mutex engMu_;
  std::shared_ptr<dc::FolderEngine> eng_ KLQ_GUARDED_BY(engMu_);
  std::u16string tail_ KLQ_GUARDED_BY(engMu_);  // the root's final path on its volume, once connected
  const winsys::DWORD self_;
  base::Queue<int> slot_{6};
  std::atomic<int> waiting_{0};  // queued for a worker or for slot_
  base::Context ctx_;
  base::CancelFunc stop_;
  // The folder handle the watcher reads changes on: the disconnect closes it, which ends the
  // read that nothing in the folder might otherwise ever end.
  std::mutex watchMu_;
  winsys::HANDLE watching_ = nullptr;

  base::Mutex mu_;
  std::set<std::shared_ptr<fetch>> fetches_ KLQ_GUARDED_BY(mu_);
  std::set<std::string> todo_ KLQ_GUARDED_BY(mu_);
  base::Signal wake_;
  std::set<std::string> gets_ KLQ_GUARDED_BY(mu_);
  std::set<std::string> active_ KLQ_GUARDED_BY(mu_);  // pinned files downloading now; never also in gets_

  // Transfers run on six workers, as many as may stream at once; listings and approvals on their
  // own workers, so that they never wait behind downloads.
  pool transfers_{6};
  pool calls_{8};

  base::Mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ KLQ_GUARDED_BY(tasksMu_) = 0;
};

// The disk connected last: every callback of every connection goes to it.
std::shared_ptr<disk> current();

}  // namespace klq::provider
