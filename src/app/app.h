// The application object: one per process. It owns the sign-in configuration and the session
// loop's command queue.
#pragma once

#include <mutex>
#include <string>

#include "app/config.h"
#include "app/desk.h"
#include "app/flows.h"
#include "base/context.h"
#include "base/queue.h"

namespace klq::app {

struct app {
  app(std::string root, std::string state, std::string data, Desk& desk, Flows& flows);

  const std::string root;   // the sync folder
  const std::string state;  // the engine's state file
  const std::string data;   // the data folder
  Desk& desk;
  Flows& flows;

  // Stores c and saves it; a failed save is logged and the change holds in memory.
  void setConfig(config c);
  // Stores c as loaded at start-up, without saving it again.
  void useConfig(config c);
  config cfg();
  bool connected();
  bool leaving();
  void setLeaving(bool on);
  // Hands a request to the session loop without waiting; dropped when four are queued.
  void command(std::string c);
  // The tray icon's left click: the folder when signed in, otherwise the sign-in window.
  void open();
  std::string configPath() const;
  // The sign-out has finished: the server address stays known, a leaving client quits, any
  // other asks for the sign-in window again.
  void left();
  // The uninstaller asks the client to sign out and quit.
  void uninstall();

  base::Queue<std::string> commands{4};
  // Ends when the session loop has returned.
  base::Context done;
  base::CancelFunc closeDone;

 private:
  std::mutex mu_;  // guards cfg_ and leaving_
  config cfg_;
  bool leaving_ = false;
};

// Asks the running session for an early sync pass; never waits, and nudges during a pass make
// one early pass.
void nudge();
base::Signal& nudges();

}  // namespace klq::app
