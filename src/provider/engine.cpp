#include "provider/engine.h"

namespace klq::provider {

namespace {

class Bound final : public Engine {
 public:
  Bound(dc::Engine& e, Tracking t) : e_(e), t_(std::move(t)) {}
  base::Result<std::unique_ptr<net::Body>> Open(const base::Context& ctx, const std::string& key, int64_t offset,
                                                int64_t length) override {
    return e_.Open(ctx, key, offset, length);
  }
  std::pair<dc::Loaded, base::Error> Load(const base::Context& ctx, const std::string& key) override {
    return e_.Load(ctx, key);
  }
  std::vector<std::string> Gave(const std::string& key) override { return e_.Gave(key); }
  bool Holds(const std::string& key, const std::string& path) override { return e_.Holds(key, path); }
  std::optional<int64_t> FileSize(const std::string& key) override { return e_.FileSize(key); }
  std::vector<std::string> Paths() override { return e_.Paths(); }
  void Touch(const std::vector<std::string>& paths) override {
    t_.Touch ? t_.Touch(paths) : e_.Touch(paths);
  }
  void Came(const std::vector<std::string>& paths) override {
    t_.Came ? t_.Came(paths) : e_.Came(paths);
  }
  void TouchAll() override {
    t_.TouchAll ? t_.TouchAll() : e_.TouchAll();
  }
  bool Allow(const std::string& key, const std::string& path, const std::string& target, bool inside, bool local,
             bool recycle) override {
    return t_.Allow ? t_.Allow(key, path, target, inside, local, recycle)
                     : e_.Allow(key, path, target, inside, local, recycle);
  }

 private:
  dc::Engine& e_;
  Tracking t_;
};

}  // namespace

std::shared_ptr<Engine> engineOf(dc::Engine& e, Tracking tracking) {
  return std::make_shared<Bound>(e, std::move(tracking));
}

}  // namespace klq::provider
