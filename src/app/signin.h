// The flows over cards: the sign-in window and what stores its outcome (signin.cpp), the sign-out
// question and the about box (leave.cpp).
#pragma once

#include <string>

#include "app/config.h"
#include "app/flows.h"
#include "deskclient/connect.h"

namespace klq::app {

class cardFlow final : public Flows {
 public:
  explicit cardFlow(flowParts p) : p_(std::move(p)) {}

  void signIn(const base::Context& ctx, app& a) override;
  void askLeave(app& a) override;
  void about(app& a) override;
  bool autostart() override { return p_.autostart.on(); }
  base::Error setAutostart(bool on) override { return p_.autostart.set(on); }
  void signedOut() override;

  // Stores a sign-in. The local copies of another account or server go first; a first sign-in
  // turns on starting with Windows.
  void signedIn(app& a, const config& old, const dc::Connected& got);
  // Gives back a token nobody wants any more: the server forgets that device.
  void drop(const dc::Connected& got);
  // Signs out while no session runs: the local copies go, then the sign-out finishes.
  void forget(app& a);

 private:
  flowParts p_;
};

}  // namespace klq::app
