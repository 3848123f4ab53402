// System helpers only the Windows program has.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::host {

// Libraries are looked for in the system folder only, never beside the program (a setup file in
// the Downloads folder) or in the working folder. The first thing the program does.
void systemFolderDllsOnly();
// Per-monitor DPI awareness when this Windows offers it.
void dpiAware();
// The string form of the SID of the user that runs the process.
base::Result<std::string> userSID();
// Tells Explorer to reload namespace entries and their properties.
void refreshExplorer();
// Loads cldapi.dll (Windows 10 1709 or later), or says why it cannot be loaded.
base::Error cloudFiles();
bool hasCloudFiles();
// Creates the named mutex; false when another process has it already.
bool firstStart(std::string_view name);

}  // namespace klq::host
