#include "tarvik/common.h"

// The library writes its messages through these; a fuzz target is a
// program of its own and defines them like every program of the suite.
extern "C" {
const char *Prog = "tarvik-fuzz";
FILE *tarvik_logfd = stderr;
}
