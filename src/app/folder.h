// The synced folder as the tray sees it: the provider connected last and its engine. The session
// makes it current while it runs; the status line and the menu read it from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace klq::app {

// A file that is in the folder but not on the server, and why (a catalog key).
struct unsentFile {
  std::string path;  // "/"-separated, relative to the folder
  std::string reason;
};

class Folder {
 public:
  virtual ~Folder() = default;
  virtual std::string root() = 0;         // the folder's full path
  virtual bool connected() = 0;           // still connected to the platform
  virtual int keeping() = 0;              // files downloading for offline use
  virtual std::string sending() = 0;      // the path being sent now, or ""
  virtual std::vector<unsentFile> unsent() = 0;
  virtual int kept() = 0;                 // files kept on this computer only
  virtual void sendKept() = 0;            // send those after all
};

// The current folder, or null when no session has connected one.
std::shared_ptr<Folder> currentFolder();
void setCurrentFolder(std::shared_ptr<Folder> f);

}  // namespace klq::app
