// The flows the application starts and the windows carry out: the sign-in card, the sign-out
// question and the about box, and start with Windows. The session loop and the tray reach them only
// through Flows, so that their tests bring a stand-in.
//
// The windows are cards (card/window.h); the flows see them through Cards, so that the flows run
// and are tested on Linux with cards in memory. windowCards() gives the real ones on Windows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "card/card.h"
#include "deskclient/api.h"
#include "net/client.h"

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
  // The sign-out has finished: its question window goes, if it is still open.
  virtual void signedOut() {}
};

// Shows nothing and says so in the log; for tests of the loop and builds without windows.
std::unique_ptr<Flows> standInFlows();

// --- what the real flows are built over ---

// One open card window. Every operation queues its work for the window thread and returns at once;
// once the window is gone they do nothing.
class Card {
 public:
  virtual ~Card() = default;
  virtual void show(card::view v) = 0;  // replaces the view
  virtual void raise() = 0;             // restores the window and brings it to the front
  virtual void close() = 0;             // destroys the window
};

class Cards {
 public:
  virtual ~Cards() = default;
  // Opens the card of this key, or, when one is open, brings it to the front and returns it with
  // false (v and closed are then not used). closed runs on a thread of its own once the window is
  // gone.
  virtual std::pair<std::shared_ptr<Card>, bool> open(std::string key, std::string title, card::view v,
                                                      std::function<void()> closed) = 0;
  // The open card of this key, or none.
  virtual std::shared_ptr<Card> find(std::string_view key) = 0;
};

// The card windows of card/window.h (Windows only).
std::unique_ptr<Cards> windowCards();

// Starting with Windows for the current user.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool on() = 0;
  virtual base::Error set(bool on) = 0;
};

// Until the program installs itself it cannot start with Windows: never on, and turning it on
// fails with a text that says so.
std::unique_ptr<Autostart> noAutostart();

inline constexpr auto kSignInLimit = std::chrono::minutes(10);  // one attempt, browser included
inline constexpr auto kGiveBackLimit = std::chrono::seconds(30);

struct flowParts {
  Cards& cards;
  Autostart& autostart;
  // Removes the local copies and the folder's registration while no session runs.
  std::function<void(app&)> wipe;
  std::function<std::shared_ptr<net::Client>()> http = [] { return dc::NewHTTP(); };
  // The attempts' time limits run on this clock.
  base::Clock* clock = &base::RealClock();
  std::chrono::nanoseconds limit = kSignInLimit;
};

// The sign-in window, the sign-out question and the about box over cards.
std::unique_ptr<Flows> cardFlows(flowParts p);

}  // namespace klq::app
