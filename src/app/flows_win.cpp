#include "app/flows.h"
#include "card/window.h"

namespace klq::app {

namespace {

class windowCard final : public Card {
 public:
  explicit windowCard(std::shared_ptr<card::card> c) : c_(std::move(c)) {}
  void show(card::view v) override { c_->show(std::move(v)); }
  void raise() override { c_->raise(); }
  void close() override { c_->close(); }

 private:
  std::shared_ptr<card::card> c_;
};

class windows final : public Cards {
 public:
  std::pair<std::shared_ptr<Card>, bool> open(std::string key, std::string title, card::view v,
                                              std::function<void()> closed) override {
    auto [c, created] = card::openCard(std::move(key), std::move(title), std::move(v), std::move(closed));
    return {std::make_shared<windowCard>(std::move(c)), created};
  }
  std::shared_ptr<Card> find(std::string_view key) override {
    auto c = card::findCard(key);
    return c ? std::make_shared<windowCard>(std::move(c)) : nullptr;
  }
};

}  // namespace

std::unique_ptr<Cards> windowCards() { return std::make_unique<windows>(); }

}  // namespace klq::app
