// The flows the application starts but other parts of the program carry out: the sign-in card,
// the sign-out question and about, start with Windows. standInFlows serves until they exist: it shows nothing
// and says so in the log.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace klq::app {

struct app;

class Flows {
 public:
  virtual ~Flows() = default;
  // Shows or raises the sign-in window; returns once it is closed, the sign-in succeeded or the
  // user signed out.
  virtual void signIn(const base::Context& ctx, app& a) = 0;
  // Asks whether to sign out, and sends "leave" on yes.
  virtual void askLeave(app& a) = 0;
  virtual void about(app& a) = 0;
  virtual bool autostart() = 0;
  virtual base::Error setAutostart(bool on) = 0;
};

std::unique_ptr<Flows> standInFlows();

}  // namespace klq::app
