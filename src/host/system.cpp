/*
 * Finds and prepares the client's data folder, names the system and sends the process log to a
 * file. Paths travel as UTF-8 strings and become filesystem paths only around library calls.
 */
#include "host/system.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "tr/tr.h"

namespace klq::host {

namespace fs = std::filesystem;

std::string joinPath(const std::string& a, const std::string& b) {
  return base::PathToUtf8(base::PathFromUtf8(a) / base::PathFromUtf8(b));
}

std::string dataDir() { return joinPath(joinPath(getEnv("LOCALAPPDATA"), "Brevant"), "KLQ"); }

base::Error makeDataDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(base::PathFromUtf8(dir), ec);
  if (ec) return base::New("mkdir " + dir + ": " + ec.message());
  // The error_code overload keeps a refusal from throwing, and its result is dropped, so only a
  // failed creation is reported.
  fs::permissions(base::PathFromUtf8(dir), fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};  // the mode is a wish; Windows keeps its own access lists
}

std::string systemNameOf(uint32_t build) {
  return base::Sprintf("%s (%d)", build >= 22000 ? "Windows 11" : "Windows 10", build);
}

std::unique_ptr<base::Logger> openLog(const std::string& dir) {
  const std::string path = joinPath(dir, "client.log");
  base::RotateLog(base::PathFromUtf8(path));
  auto log = base::Logger::Open(base::PathFromUtf8(path));
  if (!log) {
    (void)base::SetLog([](std::string_view m) {  // no log file: the lines go to standard error
      std::fprintf(stderr, "%.*s\n", int(m.size()), m.data());
    });
    return nullptr;
  }
  // The callback holds the object's address without owning it. Moving the unique_ptr out to the
  // caller does not move the object, so the address stays valid.
  base::Logger* l = log->get();
  (void)base::SetLog([l](std::string_view m) { l->Print(m); });
  return std::move(*log);
}

}  // namespace klq::host
