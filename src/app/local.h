// The engine's local-to-server side as the session and the tray use it: whether a pass is wanted,
// the questions it has for the user, and what it has not sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/folder.h"
#include "deskclient/engine.h"

namespace klq::app {

// True when local changes want a pass now.
bool due(dc::Engine& e);
// The open first-run question's files and its answer.
[[nodiscard]] std::pair<std::vector<std::string>, std::function<void(bool)>> firstFiles(dc::Engine& e);
// The deletions waiting for the user: paths, number of files, and the answer.
[[nodiscard]] std::tuple<std::vector<std::string>, int, std::function<void(bool)>> deletions(dc::Engine& e);
std::vector<unsentFile> unsent(dc::Engine& e);
std::string sending(dc::Engine& e);
int kept(dc::Engine& e);
void sendKept(dc::Engine& e);

}  // namespace klq::app
