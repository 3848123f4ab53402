// The sync engine as the provider sees it: what the callbacks, the watcher and the keepers ask of
// it. engineOf gives the real engine; tests give their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deskclient/engine.h"
#include "net/http.h"

namespace klq::provider {

class Engine {
 public:
  virtual ~Engine() = default;
  // A reader of exactly that byte range of a placed file's content.
  virtual base::Result<std::unique_ptr<net::Body>> Open(const base::Context& ctx, const std::string& key,
                                                        int64_t offset, int64_t length) = 0;
  [[nodiscard]] virtual std::pair<dc::Loaded, base::Error> Load(const base::Context& ctx, const std::string& key) = 0;
  virtual std::vector<std::string> Gave(const std::string& key) = 0;
  virtual bool Holds(const std::string& key, const std::string& path) = 0;
  virtual std::optional<int64_t> FileSize(const std::string& key) = 0;
  virtual std::vector<std::string> Paths() = 0;
  virtual void Touch(const std::vector<std::string>& paths) = 0;
  virtual void Came(const std::vector<std::string>& paths) = 0;
  virtual void TouchAll() = 0;
  virtual bool Allow(const std::string& key, const std::string& path, const std::string& target, bool inside,
                     bool local, bool recycle) = 0;
};

// The engine's local change tracking, which the session hands over beside the engine.
struct Tracking {
  std::function<void(const std::vector<std::string>&)> Touch;
  std::function<void(const std::vector<std::string>&)> Came;
  std::function<void()> TouchAll;
  std::function<bool(const std::string& key, const std::string& path, const std::string& target, bool inside,
                     bool local, bool recycle)>
      Allow;
};

// The engine e (which must outlive the provider's use of it); a Tracking member that is set stands
// in for the engine's own operation (tests use that to watch or steer the calls).
std::shared_ptr<Engine> engineOf(dc::Engine& e, Tracking tracking = {});

}  // namespace klq::provider
