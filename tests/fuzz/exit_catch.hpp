#pragma once
// For fuzz targets of functions that stop the program with exit: the link
// wraps exit (-Wl,--wrap=exit, with exit_catch.cpp), and while a call runs
// under stops_program, exit jumps back instead of ending the run. What the
// call owned at that moment a real exit would leave to the system: the
// target releases it.
#include <csetjmp>

namespace tarvik::fuzz {

extern bool catching_exit;
extern std::jmp_buf exit_point;
extern int exit_status;  // of the last exit caught

// Runs call(); true when it called exit instead of returning.
template <typename Call>
bool stops_program(Call &&call) {
    if (setjmp(exit_point) != 0) return true;
    catching_exit = true;
    call();
    catching_exit = false;
    return false;
}

}  // namespace tarvik::fuzz
