#pragma once
// Checks for programming errors that no input can reach. Unlike assert they
// hold in every build type (release builds define NDEBUG), because going on
// past one would corrupt the caller's data.
#include <cstdio>
#include <cstdlib>

#include "tarvik/common.h"

namespace tarvik {
[[noreturn]] inline void check_failed(const char *text, const char *file, unsigned line,
                                      const char *function) {
    std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", Prog != nullptr ? Prog : "",
                 file, line, function, text);
    std::abort();
}
}  // namespace tarvik

// The failure message quotes the condition exactly as written.
#define TARVIK_CHECK(condition)         \
    ((condition) ? static_cast<void>(0) \
                 : ::tarvik::check_failed(#condition, __FILE__, __LINE__, __func__))
