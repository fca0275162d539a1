#pragma once
// Start-up shared by the subordinate-ID programs.

namespace tarvik::program {

// Sets Prog to the last path component of argv[0] and the library message
// stream to standard error; done before anything else.
void setup(int argc, char **argv);

// For programs whose result is their output: when standard output cannot be
// written (a full disk, an I/O error), the program ends with a message and
// status 1 whatever it would have returned, since its caller never got the
// result. Called after setup.
void fail_on_lost_output();

}  // namespace tarvik::program
