// Local names: server names made legal, short enough and unique among siblings on Windows, and the
// names that are never synced. Pure functions. Lengths count UTF-16 units, as Windows does, and
// where the folder's system limits names by their UTF-8 bytes too (Linux: 255), bytes as well;
// names compare upper-cased per character with the simple Unicode mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "deskclient/records.h"

namespace klq::dc {

// The longest placed name, in UTF-16 units.
inline constexpr std::size_t nameLimit = 240;
// A longer extension is not kept whole when a name is shortened.
inline constexpr std::size_t extLimit = 20;
// No limit on a name's UTF-8 bytes (Windows).
inline constexpr std::size_t anyBytes = SIZE_MAX;

// The last "." of the name and what follows; empty when there is none or a "/" follows it.
std::string_view extension(std::string_view name);

// The server name made a legal Windows name: illegal characters replaced, trailing dots and
// spaces replaced by "_", clipped to nameLimit, then device names and desktop.ini prefixed with
// "_". The result is never empty, never ends in a space or dot, and is taken back unchanged.
// bytes: the most UTF-8 bytes a name may have.
std::string localName(std::string_view name, std::size_t bytes = anyBytes);

// The name shortened to at most limit UTF-16 units and bytes UTF-8 bytes, keeping an extension of
// up to extLimit units. Whole characters are removed; trailing dots and spaces of what is left are
// dropped.
std::string clip(std::string_view name, std::size_t limit, std::size_t bytes = anyBytes);

// Local names for the children of one parent, by item key: unchanged names first, then numbered
// variants "name (2).ext", "name (3).ext", ... so that no two are equal upper-cased. The same
// children give the same names on every run.
std::map<std::string, std::string> nameAll(const std::vector<node>& nodes, std::size_t bytes = anyBytes);

// Names that are never synced: office owner and lock files, the engine's "~klq-" names,
// temporary and unfinished downloads, folder settings and thumbnail caches.
bool Transient(std::string_view name);
// The engine's own temporary names ("~klq-…", any case).
bool Parked(std::string_view name);
// True when any "/"-separated name of the path is Transient.
bool transientPath(std::string_view path);

// Engine paths: relative, "/"-separated.
// The parent part of a path ("" at the top).
std::string parentOf(std::string_view path);
// The last name of a path (the whole path at the top).
std::string_view lastName(std::string_view path);
// dir + "/" + name, or name at the top.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace klq::dc
