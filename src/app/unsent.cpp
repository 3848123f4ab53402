#include "app/unsent.h"

#include <algorithm>
#include <map>

#include "host/system.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "tr/tr.h"

namespace klq::app {

namespace {
std::string upperFirst(const std::string& s) {
  if (s.empty()) return s;
  const base::Rune r = base::DecodeRune(s);
  std::string out;
  base::AppendUtf8(out, base::ToUpper(r.cp));
  return out + s.substr(r.len);
}
}  // namespace

std::string unsentText(const std::string& root, const std::vector<unsentFile>& files) {
  std::map<std::string, std::vector<std::string>> groups;  // std::string orders by bytes
  for (const auto& f : files) groups[tr::T(f.reason)].push_back(f.path);
  std::string out = "\xEF\xBB\xBF";
  out += tr::T("Эти файлы есть на компьютере, но не отправлены на сервер.") + "\r\n";
  out += tr::F("Папка: %s", root) + "\r\n";
  for (auto& [reason, paths] : groups) {
    std::sort(paths.begin(), paths.end());
    out += "\r\n" + upperFirst(reason) + ":\r\n";
    for (std::string p : paths) {
      std::replace(p.begin(), p.end(), '/', '\\');
      out += "  " + p + "\r\n";
    }
  }
  return out;
}

void showUnsent(Folder& f, const std::string& dataDir, Desk& desk) {
  const std::string path = host::joinPath(dataDir, "local-files.txt");
  auto write = [&]() -> base::Error {
    KLQ_TRY_ASSIGN(base::File file, base::File::Open(path, base::File::kWrite));
    KLQ_TRY(file.Write(unsentText(f.root(), f.unsent())));
    return file.Close();
  };
  if (base::Error err = write()) {
    base::Logf("list: %v", err);
    return;
  }
  (void)desk.openWith(path);  // the viewer's own failure is the shell's to show
}

}  // namespace klq::app
