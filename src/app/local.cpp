#include "app/local.h"

namespace klq::app {

bool due(dc::Engine& e) { return e.Due(); }

std::pair<std::vector<std::string>, std::function<void(bool)>> firstFiles(dc::Engine& e) { return e.FirstFiles(); }

std::tuple<std::vector<std::string>, int, std::function<void(bool)>> deletions(dc::Engine& e) {
  return e.Deletions();
}

std::vector<unsentFile> unsent(dc::Engine& e) {
  std::vector<unsentFile> out;
  for (auto& [path, reason] : e.Unsent()) out.push_back({path, reason});
  return out;
}

std::string sending(dc::Engine& e) { return e.Sending(); }
int kept(dc::Engine& e) { return e.Kept(); }
void sendKept(dc::Engine& e) { e.SendKept(); }

}  // namespace klq::app
