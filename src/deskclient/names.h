// Stand-in for the local names until they land.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "deskclient/records.h"

namespace klq::dc {

std::map<std::string, std::string> nameAll(const std::vector<node>& nodes);
bool Transient(std::string_view name);
bool transientPath(std::string_view path);

}  // namespace klq::dc
