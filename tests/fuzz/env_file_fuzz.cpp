// libFuzzer target for the environment file that setup_env reads: the
// input is the file. After the standard variables, the variables added
// must be exactly those of the file's NAME=value lines, in order, up to the
// first line without newline or too long for the line buffer, as a
// separate reading of the rules says; every name a word without "=" or
// white space, every value free of newlines.
#include <pwd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/session.h"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/session_support.hpp"

namespace {

using tarvik::fuzz::AddenvCall;
using tarvik::fuzz::expect;
using tarvik::fuzz::is_space;
using tarvik::fuzz::kLongestLine;

// HOME, SHELL, USER, LOGNAME and PATH come before the file's variables.
constexpr size_t kStandardVariables = 5;
std::vector<AddenvCall> expected_variables(std::string_view file) {
    std::vector<AddenvCall> variables;
    const auto lines = tarvik::fuzz::lines_of(file);
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool has_newline = i + 1 < lines.size() || file.back() == '\n';
        std::string_view line = lines[i];
        if (!has_newline || line.size() > kLongestLine) break;
        if (line.find('\0') != std::string_view::npos) continue;
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        const size_t end = static_cast<size_t>(
            std::find_if(line.begin(), line.end(), [](char c) { return c == '=' || is_space(c); }) -
            line.begin());
        if (end == 0 || end == line.size() || line[end] != '=') continue;
        variables.push_back({std::string(line.substr(0, end)), std::string(line.substr(end + 1))});
    }
    return variables;
}

void check_variable(const AddenvCall &call) {
    expect(!call.name.empty() && std::none_of(call.name.begin(), call.name.end(),
                                              [](char c) { return c == '=' || is_space(c); }),
           "a variable name is no word");
    expect(call.value.has_value() && call.value->find('\n') == std::string::npos,
           "a variable value is not one line");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tarvik::fuzz::use_settings(("ENVIRON_FILE " + tarvik::fuzz::scratch_file() + "\n").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view file = tarvik::fuzz::text_of(data, size);
    tarvik::fuzz::write_scratch_file(file);

    auto &calls = tarvik::fuzz::addenv_calls();
    calls.clear();
    // "." as home: setup_env enters it, and the process stays where it is.
    passwd pw{};
    pw.pw_name = const_cast<char *>("user");
    pw.pw_uid = 1000;
    pw.pw_dir = strdup(".");
    pw.pw_shell = strdup("/bin/sh");
    setup_env(&pw);
    std::free(pw.pw_dir);
    std::free(pw.pw_shell);

    expect(calls.size() >= kStandardVariables, "setup_env adds too few variables");
    const std::vector<AddenvCall> from_file(calls.begin() + kStandardVariables, calls.end());
    for (const AddenvCall &call : from_file) check_variable(call);
    expect(from_file == expected_variables(file), "the file gives other variables");
    return 0;
}
