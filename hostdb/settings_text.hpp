#pragma once
// The syntax of the settings file, kept apart from the lookups so that a
// fuzzer can drive it in its own process.

#include <functional>
#include <istream>
#include <map>
#include <string>

namespace tarvik::hostdb {

using SettingValues = std::map<std::string, std::string, std::less<>>;

// Adds the "NAME value" lines of a settings text to values: blanks around
// both are dropped, quotes keep them in a value, '#' starts a comment line,
// a later line for a name replaces an earlier one, and a line holding a NUL
// byte or a name without a value sets nothing.
void read_settings(std::istream &in, SettingValues &values);

}  // namespace tarvik::hostdb
