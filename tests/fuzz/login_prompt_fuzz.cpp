// libFuzzer target for the line read at the login prompt: the first byte
// gives the size of the name buffer (its value modulo 33, so 0 to 32), the
// rest is standard input. login_prompt must stop the program, or store the
// name and pass the words to set_env, exactly as a separate reading of its
// rules says, and never write past the buffer it was given.
//
// The program stop is exit(1), caught (see exit_catch.hpp); nothing on that
// road owns memory, and the signal handlers that login_prompt installed are
// put back here.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/session.h"
#include "tests/fuzz/exit_catch.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/session_support.hpp"

namespace {

using tarvik::fuzz::expect;

// At most 32 words after the name.
constexpr size_t kMaxWords = 32;

struct Prompt {
    std::string name;
    std::vector<std::string> words;  // as passed to set_env
};

bool is_name_char(char c) {
    return std::isgraph(static_cast<unsigned char>(c)) != 0;
}

// What the prompt makes of the input; none when it stops the program (no
// newline among the first 1023 bytes: end of input, or a line too long).
std::optional<Prompt> expected_prompt(std::string_view input, int name_size) {
    const size_t newline = input.substr(0, tarvik::fuzz::kLongestLine + 1).find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    // The line is a C string from here on.
    std::string_view line = input.substr(0, std::min(newline, input.find('\0')));
    Prompt prompt;
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    const size_t name_end = static_cast<size_t>(
        std::find_if_not(line.begin(), line.end(), is_name_char) - line.begin());
    prompt.name = line.substr(0, std::min<size_t>(name_end, std::max(name_size - 1, 0)));
    line.remove_prefix(std::min(name_end + 1, line.size()));

    int counter = 1;
    while (prompt.words.size() < kMaxWords) {
        line.remove_prefix(std::min(line.find_first_not_of(" \t,"), line.size()));
        if (line.empty()) break;
        const std::string word(line.substr(0, line.find_first_of(" \t,")));
        line.remove_prefix(word.size());
        prompt.words.push_back(word.find('=') == std::string::npos
                                   ? "L" + std::to_string(counter++) + "=" + word
                                   : word);
    }
    return prompt;
}

struct Handlers {
    struct sigaction quit, stop;
};

Handlers current_handlers() {
    Handlers handlers;
    sigaction(SIGQUIT, nullptr, &handlers.quit);
    sigaction(SIGTSTP, nullptr, &handlers.stop);
    return handlers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int name_size = data[0] % 33;
    const std::string_view input = tarvik::fuzz::text_of(data + 1, size - 1);
    tarvik::fuzz::write_scratch_file(input);
    if (std::freopen(tarvik::fuzz::scratch_file().c_str(), "r", stdin) == nullptr)
        tarvik::fuzz::fail("cannot read the scratch file as standard input");

    // Exactly the size given, so that the sanitizer sees any write past it.
    const auto name = std::make_unique<char[]>(static_cast<size_t>(name_size));
    auto &calls = tarvik::fuzz::set_env_calls();
    calls.clear();
    const Handlers handlers = current_handlers();
    const bool stopped =
        tarvik::fuzz::stops_program([&] { login_prompt(nullptr, name.get(), name_size); });
    if (stopped) {
        sigaction(SIGQUIT, &handlers.quit, nullptr);
        sigaction(SIGTSTP, &handlers.stop, nullptr);
    }

    const auto expected = expected_prompt(input, name_size);
    expect(stopped == !expected.has_value(), "login_prompt stops on the wrong input");
    if (stopped) {
        expect(tarvik::fuzz::exit_status == 1 && calls.empty(), "login_prompt stops the wrong way");
        return 0;
    }
    if (name_size > 0) expect(name.get() == expected->name, "login_prompt stores another name");
    expect(calls.size() == (expected->words.empty() ? 0 : 1), "set_env is called the wrong times");
    if (!calls.empty()) expect(calls[0] == expected->words, "set_env gets other words");
    return 0;
}
