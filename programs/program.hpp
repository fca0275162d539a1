#pragma once
// Start-up shared by the subordinate-ID programs.

namespace tarvik::program {

// Sets Prog to the last path component of argv[0] and the library message
// stream to standard error; done before anything else.
void setup(int argc, char **argv);

}  // namespace tarvik::program
