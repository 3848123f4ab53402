// The interface language: the user's choice in the file "language" of the data folder, or the
// best match for the Windows display languages.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace klq::app {

std::string langFile(const std::string& dataDir);
// The chosen code; "" when the file is missing or unreadable.
std::string chosenLang(const std::string& dataDir);
// The system's preferred display languages, most preferred first.
base::Result<std::vector<std::string>> preferredLanguages();
// The catalog code that best fits the system's languages; "en" when none does.
std::string windowsLang();
// Makes the chosen language current when the program has it, otherwise the system's.
void setLang(const std::string& dataDir);
// Records a choice ("" follows Windows again), applies it and refreshes the status line.
void chooseLang(const std::string& dataDir, const std::string& code);

}  // namespace klq::app
