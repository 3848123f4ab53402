// The status line: one per process, shown in the tray's tooltip and at the top of its menu, and
// the pending notice shown once as a balloon.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace klq::app {

using statusValue = std::variant<int64_t, std::string, base::Error>;

class statusLine {
 public:
  // The status as a catalog key and its values; translated only when shown, so a change of
  // language applies at once.
  template <class... A>
  void set(std::string key, const A&... values) {
    setValues(std::move(key), {value(values)...});
  }
  void setValues(std::string key, std::vector<statusValue> values);
  // A translated notice; replaces one not yet shown.
  void notify(std::string text);
  // Tells the tray window (once there is one) to refresh the icon and show a pending notice.
  void changed();
  // The text to show now: offline downloads, the file being sent and unsent files win over a
  // plain "Всё обновлено".
  std::string line();
  // The pending notice, cleared; "" when none.
  std::string take();
  // What changed does; set by the tray once its window exists.
  void setWindow(std::function<void()> post);
  // The key as set, for the demo and tests.
  std::string key();

 private:
  template <class T>
  static statusValue value(const T& v) {
    if constexpr (std::is_integral_v<T>) return int64_t(v);
    else if constexpr (std::is_same_v<T, base::Error>) return v;
    else return std::string(v);
  }
  std::mutex mu_;
  std::string key_;
  std::vector<statusValue> values_;
  std::string notice_;
  std::function<void()> post_;
};

statusLine& status();

}  // namespace klq::app
