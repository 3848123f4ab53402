#include "app/questions.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/app.h"
#include "tr/tr.h"

namespace klq::app {

namespace {
std::atomic<bool> onScreen{false};
}

std::string some(const std::vector<std::string>& paths) {
  std::string out;
  const size_t shown = std::min<size_t>(paths.size(), 8);
  for (size_t i = 0; i < shown; i++) {
    std::string p = paths[i];
    std::replace(p.begin(), p.end(), '/', '\\');
    out += "\n" + p;
  }
  if (paths.size() > shown) out += "\n" + tr::F("…и ещё %d", paths.size() - shown);
  return out;
}

bool ask(Desk& desk, std::string text, std::function<void(bool)> answer) {
  bool expected = false;
  if (!onScreen.compare_exchange_strong(expected, true)) return false;
  std::thread([&desk, text = std::move(text), answer = std::move(answer)] {
    const bool yes = desk.askYesNo(text);
    if (answer) answer(yes);
    nudge();
    onScreen.store(false);
  }).detach();
  return true;
}

bool asking() { return onScreen.load(); }

}  // namespace klq::app
