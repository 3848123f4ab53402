// The list of files that are in the folder but were not sent, written to "local-files.txt" and
// opened in the user's text viewer.
#pragma once

#include <string>
#include <vector>

#include "app/desk.h"
#include "app/folder.h"

namespace klq::app {

// The list's text: a byte-order mark, a heading, the folder, then the paths grouped by reason.
std::string unsentText(const std::string& root, const std::vector<unsentFile>& files);
void showUnsent(Folder& f, const std::string& dataDir, Desk& desk);

}  // namespace klq::app
