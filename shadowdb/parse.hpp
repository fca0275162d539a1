#pragma once

#include "tarvik/shadow.h"

namespace tarvik::shadowdb {

// The line length at which a shadow line is refused; the parsers' buffers
// and the sequential reader's line buffer have this size.
inline constexpr int kShadowLineSize = 1024;

// The sequential reader's parser: sgetspent's rules, with storage of its
// own so that reading the file does not disturb a record from sgetspent.
spwd *my_sgetspent(const char *line);

}  // namespace tarvik::shadowdb
