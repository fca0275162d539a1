/*
 * Records the arguments of addenv and set_env calls in lists shared with the target, and loads
 * settings through the scratch file.
 */
#include "tests/fuzz/session_support.hpp"

#include "tarvik/getdef.h"
#include "tarvik/session.h"
#include "tests/fuzz/fuzz_support.hpp"

std::vector<tarvik::fuzz::AddenvCall> &tarvik::fuzz::addenv_calls() {
    static std::vector<AddenvCall> calls;
    return calls;
}

std::vector<std::vector<std::string>> &tarvik::fuzz::set_env_calls() {
    static std::vector<std::vector<std::string>> calls;
    return calls;
}

void tarvik::fuzz::use_settings(const char *text) {
    write_scratch_file(text);
    setdef_config_file(scratch_file().c_str());
    getdef_str("");  // reads the file now
}

extern "C" void addenv(const char *name, const char *value) {
    // Null must be tested first: a std::string cannot be built from it.
    tarvik::fuzz::addenv_calls().push_back(
        {name, value == nullptr ? std::nullopt : std::optional<std::string>(value)});
}

extern "C" void set_env(int argc, char *const *argv) {
    // Copies the strings, since the caller may reuse its buffers; argc 0 records an empty list.
    tarvik::fuzz::set_env_calls().emplace_back(argv, argv + argc);
}
