#pragma once

#include <string>

#include "tarvik/shadow.h"

// A shadow record as one comparable text, "name|password|lastchg|min|max|
// warn|inact|expire|flag" with the flag shown as a signed number (all bits
// set: -1); "null" for no record.
std::string shadow_text(const spwd *record);
