// Yes/no questions to the user from the session: at most one on screen at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/desk.h"

namespace klq::app {

// The paths of a question, each on a line of its own with "\" separators: the first eight, then
// "…и ещё %d" for the rest. Starts with a line end.
std::string some(const std::vector<std::string>& paths);

// Shows the question on a thread of its own unless one is on screen already (then nothing
// happens and false is returned); the answer goes to answer, then the session is nudged.
bool ask(Desk& desk, std::string text, std::function<void(bool)> answer);
// True while a question is on screen.
bool asking();

}  // namespace klq::app
