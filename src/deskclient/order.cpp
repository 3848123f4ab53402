// The order of a push pass: which of its operations waits for which. Each rule is written once
// here and asked by every step that would send an operation it orders, so that the pass's
// operations can later be collected first and then ordered by these rules alone.
#include "deskclient/pushrun.h"

namespace klq::dc {

// A folder's deletion or park waits for every move out of it that is not on the server yet, also
// one whose request failed and waits for a retry. The folder's trash on the server takes along
// whatever its record there still holds, so sent first it would lose what the user had moved out
// to keep. It prevents:
// - "I moved a file out of a folder and then deleted the folder: the file went to the trash with
//   the folder, and on my other computer it disappeared from where I had put it";
// - the same when the connection dropped while the move was being sent: "the file I had moved out
//   came back only from the trash";
// - "I emptied a folder into another one and put a file in its place under the same name: what I
//   had moved out went to the trash";
// - "I deleted a folder after moving its files out, and a new folder took its name on the server:
//   the moved files went to the trash with the old one".
// The folder's own move counts as one out of it: it takes everything inside along.
// Where such an item stands now, or nothing (also for a file).
std::optional<std::string> pushRun::movesOutFirst(const std::string& folder, const Entry& ent) {
  if (!ent.Dir) return std::nullopt;
  const std::string below = folder + "/";
  {
    auto g = eng.lock();
    for (auto& [k, at] : moved) {
      if (resent.count(k)) continue;
      auto pl = eng.st.Placed.find(k);
      if (pl != eng.st.Placed.end() && (pl->second.Path == folder || pl->second.Path.starts_with(below))) return at;
    }
  }
  // An item moved out whose move request failed stands at a path that waits for its retry, which
  // this pass may not look at: still on record inside the folder.
  auto& waits = retrying();
  auto g = eng.lock();
  for (auto& w : waits) {
    auto pl = eng.st.Placed.find(w.key);
    if (pl != eng.st.Placed.end() && pl->second.Path.starts_with(below)) return w.path;
  }
  return std::nullopt;
}

}  // namespace klq::dc
