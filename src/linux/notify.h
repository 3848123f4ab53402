// Desktop notifications: conflicts, questions and errors of the running session, shown through the
// session bus's org.freedesktop.Notifications where a desktop offers it, as the tray's balloons
// are on Windows.
#pragma once

#include <memory>
#include <string>

namespace klq::linux {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows text under the program's name; never waits for the desktop's answer.
  virtual void show(const std::string& text) = 0;
};

// The session bus's notification service; nullptr where there is no session bus, no such service
// on it, or a build without GIO.
std::unique_ptr<Notifier> desktopNotifier();

}  // namespace klq::linux
