#include "programs/program.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvik/common.h"

extern "C" {
const char *Prog = "";
FILE *tarvik_logfd = nullptr;
}

namespace tarvik::program {

void setup(int argc, char **argv) {
    const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const char *slash = std::strrchr(name, '/');
    Prog = slash != nullptr ? slash + 1 : name;
    tarvik_logfd = stderr;
}

namespace {
// Runs at exit, after main has returned or exit was called: what is still
// buffered is written now, and an error from an earlier write stays on the
// stream. errno is cleared first so that a stale value names no cause.
void check_output() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return;
    if (errno != 0)
        std::fprintf(stderr, "%s: write error: %s\n", Prog, std::strerror(errno));
    else
        std::fprintf(stderr, "%s: write error\n", Prog);
    std::_Exit(1);
}
}  // namespace

void fail_on_lost_output() {
    std::atexit(check_output);
}

}  // namespace tarvik::program
