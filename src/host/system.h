// Small facts about the system the client runs on, and the places it keeps its files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "host/version.h"

namespace klq::host {

// The project's version, from the build (host/version.h.in).
inline constexpr std::string_view kVersion = KLQ_VERSION_TEXT;

// An environment variable's value; empty when unset.
std::string getEnv(const std::string& name);
// a joined with b by the platform's separator.
std::string joinPath(const std::string& a, const std::string& b);

// %LOCALAPPDATA%\Brevant\KLQ; not created here.
std::string dataDir();
// Creates the data folder and its missing parents, readable by the owner only.
base::Error makeDataDir(const std::string& dir);
// The user's home folder.
base::Result<std::string> homeDir();

// "Windows 10 (19045)" or, from build 22000 on, "Windows 11 (22631)".
std::string systemNameOf(uint32_t build);
std::string systemName();
// The computer's name as the system reports it, or the translation of "Компьютер".
std::string computerName();

// Logs go to "client.log" in the data folder; at start-up a log above 5 MiB is first moved to
// "client.log.old". Without a log file the lines go to standard error. The returned logger is the
// process log's destination for as long as it lives.
using base::kLogLimit;
std::unique_ptr<base::Logger> openLog(const std::string& dataDir);

}  // namespace klq::host
