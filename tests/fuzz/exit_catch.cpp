/*
 * While catching_exit is set, exit saves its status and jumps to exit_point.
 */
#include "tests/fuzz/exit_catch.hpp"

bool tarvik::fuzz::catching_exit = false;
std::jmp_buf tarvik::fuzz::exit_point;
int tarvik::fuzz::exit_status = 0;

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (tarvik::fuzz::catching_exit) {
        // The jump skips the reset in stops_program; left set, a later exit would jump too.
        tarvik::fuzz::catching_exit = false;
        tarvik::fuzz::exit_status = status;
        std::longjmp(tarvik::fuzz::exit_point, 1);
    }
    __real_exit(status);
}
