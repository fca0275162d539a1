#include "tarvik/common.h"

// Library code writes through these; each test program defines them once,
// as every program of the suite does.
extern "C" {
const char *Prog = "tarvik-test";
FILE *tarvik_logfd = stderr;
}
