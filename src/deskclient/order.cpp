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

// A parent's move before its children's: an item is sent into a folder, moved into it or changed
// in it only while the folder on record at that path is the one there. After a move of that folder
// which has not reached the server yet, the path holds another folder (one moved or made there,
// whose server copy is elsewhere or not there yet), and the recorded one would take the item where
// the user did not put it, or into a server copy on its way to the trash. It prevents:
// - "I renamed a folder and made a new one under its old name: the files I put in the new one
//   showed up in the renamed one on my other computer";
// - "I moved a file into a folder I had just moved: on the server it went into the folder's old
//   place, and into the trash with it";
// - "I swapped the names of two folders and edited a file in one: the edit replaced the file of the
//   same name in the other".
// ErrWaiting, with the folder due again, while the folder's own move goes first.
Error pushRun::parentFirst(const std::string& folder) {
  KLQ_TRY_ASSIGN(bool there, sameFolder(folder));
  if (there) return {};
  eng.again(folder);
  return ErrWaiting;
}

Result<bool> pushRun::sameFolder(const std::string& folder) {
  std::string rec;
  {
    auto g = eng.lock();
    if (const std::string* k = eng.byPath.find(folder)) rec = *k;
  }
  if (rec.empty()) return true;  // nothing on record: the caller waits for it anyway
  if (auto s = seen.find(folder); s != seen.end() && s->second.Key == rec) return true;
  auto k = eng.Disk->Key(folder);
  if (!k) return base::Is(k.error(), ErrNotFound) ? Result<bool>(false) : base::Fail(onDisk(k.error()));
  return *k == rec;
}

}  // namespace klq::dc
