// The sign-out question, the end of a sign-out, and the about box.
#include <future>

#include "app/app.h"
#include "app/folder.h"
#include "app/signin.h"
#include "host/system.h"
#include "base/log.h"
#include "card/views.h"
#include "tr/tr.h"

namespace klq::app {

namespace {

// A card as its own buttons see it: they are made before the card, and their actions wait until
// it is there. The card holds its view and so these actions: they hold it weakly in turn.
class later {
 public:
  later() : f_(p_.get_future().share()) {}
  void set(const std::shared_ptr<Card>& c) { p_.set_value(c); }
  std::shared_ptr<Card> get() const { return f_.get().lock(); }

 private:
  std::promise<std::weak_ptr<Card>> p_;
  std::shared_future<std::weak_ptr<Card>> f_;
};

// Opens the card of key with the view that makes, whose actions may wait for the card. An open card
// is brought to the front instead and keeps its view.
void openWith(Cards& cards, const std::string& key, const std::string& title,
              const std::function<card::view(std::shared_ptr<later>)>& make) {
  auto slot = std::make_shared<later>();
  auto [c, created] = cards.open(key, title, make(slot), nullptr);
  // A card that was open already is raised by open; its buttons hold its own slot, and this one
  // is let go with a card that nobody asks for.
  slot->set(created ? c : nullptr);
}

}  // namespace

void cardFlow::askLeave(app& a) {
  const config c = a.cfg();
  auto folder = currentFolder();
  const bool known = folder && a.connected();
  const std::string warning = card::leaveWarning(known, known ? static_cast<int>(folder->unsent().size()) : 0);
  openWith(p_.cards, "leave", "KL&Q", [&](std::shared_ptr<later> slot) {
    return card::leaveView(
        c.Login, c.Base, warning,
        [slot, &a] {
          if (auto k = slot->get()) k->show(card::leavingView());
          a.command("leave");
        },
        [slot] {
          if (auto k = slot->get()) k->close();
        });
  });
}

void cardFlow::signedOut() {
  if (auto c = p_.cards.find("leave")) c->close();
}

void cardFlow::forget(app& a) {
  p_.wipe(a);
  a.left();
}

void cardFlow::about(app& a) {
  const config c = a.cfg();
  openWith(p_.cards, "about", tr::T("О программе"), [&](std::shared_ptr<later> slot) {
    return card::aboutView(std::string(host::kVersion), host::systemName(), c.Base, c.Login, [slot] {
      if (auto k = slot->get()) k->close();
    });
  });
}

}  // namespace klq::app
