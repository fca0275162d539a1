#include "programs/program.hpp"

#include <cstdio>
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

}  // namespace tarvik::program
