// Setup on Windows: the process frame, the install and uninstall windows, and the Windows sides of
// the setup interfaces.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/registry.h"
#include "base/error.h"
#include "setup/setup.h"

namespace klq::setup {

// Runs setup in mode "install" or "uninstall" to its end: one setup at a time, a hidden window
// of class "BrevantKLQSetup" and the card.
void runSetup(const std::string& mode);

// The card for installing from source; returns what to run once the window loop has ended
// (start the installed client when the installation succeeded). setupWindow is the hidden window
// whose loop ends when the card closes.
std::function<void()> installWindow(const std::string& source, void* setupWindow);
// The card for uninstalling; returns what to run once the loop has ended (a temporary copy has
// itself deleted).
std::function<void()> uninstallWindow(const std::string& path, void* setupWindow);

// Copies the running executable to the temporary uninstaller and starts it with "/uninstall".
base::Error uninstallFromCopy(const std::string& path);
// Has a temporary uninstaller deleted once its process has ended, without waiting for that.
base::Error removeLater(const std::string& path);

// The running executable's path.
base::Result<std::string> runningExe();
// Reads from, writes to: the target is deleted when copying fails.
base::Error copyFile(const std::string& from, const std::string& to);
// A shell link over COM.
base::Error makeShortcut(const std::string& link, const std::string& target, const std::string& description);
// Stops the running client (see stopClient in setup.h) found by its tray window.
base::Error stopClient(bool forUninstall);

std::unique_ptr<Processes> windowsProcesses();
std::unique_ptr<Machine> windowsMachine(host::Registry& reg);

}  // namespace klq::setup
