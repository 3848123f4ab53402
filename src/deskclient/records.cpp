// Stand-in for the records' operations until they land.
#include "deskclient/records.h"

#include "base/format.h"
#include "deskclient/api.h"

namespace klq::dc {

std::vector<std::pair<std::string, std::string>> Root::query() const {
  std::vector<std::pair<std::string, std::string>> q;
  if (!Share.empty()) q.emplace_back("share", Share);
  if (!Link.empty()) q.emplace_back("link", Link);
  if (!Disk.empty()) q.emplace_back("disk", Disk);
  return q;
}

bool Root::canWrite() const {
  return Perm == "write" && !Offline && (Feed || (!Link.empty() && !Node.empty() && Dir));
}

std::string Entry::version() const { return base::Sprintf("%d %d %s", Size, MTime, Hash); }

std::string lazyKey(std::string_view root, std::string_view path) {
  if (path.empty()) return "r:" + std::string(root);
  uint64_t a = 1469598103934665603ull, b = 1099511628211ull ^ 0x9e3779b97f4a7c15ull;
  for (unsigned char c : path) {
    a = (a ^ c) * 1099511628211ull;
    b = (b ^ c) * 0x100000001b3ull + 7;
  }
  return base::Sprintf("l:%s:%016x%016x", root, a, b);
}

std::string kidKey(std::string_view root, std::string_view dir, const Change& kid) {
  if (!kid.Node.empty()) return "n:" + std::string(root) + ":" + kid.Node;
  return lazyKey(root, dir.empty() ? kid.Name : std::string(dir) + "/" + kid.Name);
}

std::optional<keyParts> readKey(std::string_view key) {
  auto c = key.find(':');
  if (c != 1) return std::nullopt;
  keyParts k;
  k.form = key[0];
  if (k.form == 'r' || k.form == 's') {
    k.root = std::string(key.substr(2));
    return k;
  }
  if (k.form != 'n' && k.form != 'l') return std::nullopt;
  auto last = key.rfind(':');
  if (last <= 1) return std::nullopt;
  k.root = std::string(key.substr(2, last - 2));
  k.id = std::string(key.substr(last + 1));
  return k;
}

const Error ErrOtherVersion = base::New("на сервере уже другая версия файла");
const Error ErrCancelled = base::New("подключение отменено");
const Error ErrNameTaken = base::New("имя занято");
const Error ErrChangedHere = base::New("файл изменён на этом компьютере");
const Error ErrOwnFiles = base::New("в папке есть свои файлы");
const Error ErrNotSynced = base::New("файл больше не синхронизируется");
const Error ErrInUse = base::New("файл занят другой программой");
const Error ErrWaiting = base::New("ждёт другого изменения");
const Error ErrRenamed = base::New("переименовано");
const Error ErrFolder = base::New("ошибка папки");

std::string StatusError::Message() const { return base::Sprintf("сервер ответил %d: %s", Code, Text); }

}  // namespace klq::dc
