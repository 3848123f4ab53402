// Helpers over nlohmann/json that never throw: parsing with positioned errors, writing that
// survives invalid UTF-8, and lenient typed reads for protocol records (a missing key or a value
// of the wrong type reads as the zero value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace klq::base {

using Json = nlohmann::json;

// The whole text must be one JSON value; errors name the line and column.
Result<Json> Parse(std::string_view text);
// Compact (indent < 0) or indented JSON. Invalid UTF-8 in strings is written as U+FFFD instead
// of failing.
std::string Dump(const Json& v, int indent = -1);

// The value under key in an object, or nullptr (also when obj is no object).
const Json* Find(const Json& obj, std::string_view key);
// Like Find, but the key's letter case is ignored ("used" finds "Used" and "USED"); an exact
// match wins over other spellings.
const Json* FindFold(const Json& obj, std::string_view key);

// Reads of a value that may be missing (nullptr) or of another type; those give the zero value.
std::string AsString(const Json* v);
// Integers, and numbers with an integral value within range; anything else is 0.
int64_t AsInt(const Json* v);
double AsFloat(const Json* v);
bool AsBool(const Json* v);

inline std::string GetString(const Json& obj, std::string_view key) { return AsString(Find(obj, key)); }
inline int64_t GetInt(const Json& obj, std::string_view key) { return AsInt(Find(obj, key)); }
inline double GetFloat(const Json& obj, std::string_view key) { return AsFloat(Find(obj, key)); }
inline bool GetBool(const Json& obj, std::string_view key) { return AsBool(Find(obj, key)); }

}  // namespace klq::base
