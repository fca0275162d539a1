// libFuzzer target for the arguments of the namespace ID maps: the first
// byte chooses the mapping count (the one the argument count implies, or
// any small number); the rest, cut at each ':' (which no number holds), is
// the argument vector.
// get_map_ranges must refuse, accept or stop the program exactly as a
// separate reading of its rules says, with the same messages and table.
//
// The program stop is exit(1): the link wraps exit, and while the function
// runs, exit jumps back here instead. Nothing on that road owns anything
// but the table, which a real exit would leave to the system: the link
// wraps calloc too, to know the table and release it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/common.h"
#include "tarvik/identity.h"
#include "tests/fuzz/exit_catch.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using tarvik::fuzz::expect;

void *last_calloc = nullptr;

}  // namespace

extern "C" void *__real_calloc(size_t count, size_t size);

extern "C" void *__wrap_calloc(size_t count, size_t size) {
    void *memory = __real_calloc(count, size);
    if (tarvik::fuzz::catching_exit) last_calloc = memory;
    return memory;
}

namespace {

struct Outcome {
    bool stopped = false;  // exit(1) instead of a result
    std::vector<id_map_entry> table;
    bool has_table = false;
    std::string messages;
};

// The argument as the C string that the function sees.
std::optional<uint64_t> whole_number(const std::string &text) {
    if (text.c_str()[0] == '\0') return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

bool overflows(const id_map_entry &e) {
    constexpr uint64_t kIdMax = UINT32_MAX;
    if (UINT64_MAX - e.inside_start <= e.length || UINT64_MAX - e.outside_start <= e.length)
        return true;
    if (e.inside_start > kIdMax || e.outside_start > kIdMax || e.length > kIdMax) return true;
    return e.inside_start + e.length > kIdMax || e.outside_start + e.length > kIdMax;
}

std::string format(const char *pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

Outcome expected_outcome(int ranges, const std::vector<std::string> &args) {
    const int argc = static_cast<int>(args.size());
    Outcome out;
    if (ranges < 0) {
        out.messages = format("%s: error calculating number of arguments\n", Prog);
    } else if (ranges != (argc + 2) / 3) {
        out.messages = format("%s: ranges: %u is wrong for argc: %d\n", Prog, ranges, argc);
    } else if (ranges * 3 > argc) {
        out.messages = format("ranges: %u argc: %d\n", ranges, argc) +
                       format("%s: Not enough arguments to form %u mappings\n", Prog, ranges);
    } else {
        for (int i = 0; i < ranges; ++i) {
            const auto inside = whole_number(args[3 * i]), outside = whole_number(args[3 * i + 1]),
                       length = whole_number(args[3 * i + 2]);
            if (!inside || !outside || !length) return {};
            const id_map_entry entry{*inside, *outside, *length};
            if (overflows(entry)) {
                out.stopped = true;
                out.table.clear();
                out.messages = format("%s: subuid overflow detected.\n", Prog);
                return out;
            }
            out.table.push_back(entry);
        }
        out.has_table = true;
    }
    return out;
}

Outcome actual_outcome(int ranges, std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Outcome out;
    tarvik::fuzz::MemoryStream messages;
    FILE *const logfd = tarvik_logfd;
    tarvik_logfd = messages.stream();
    // Volatile: read again after the jump back.
    id_map_entry *volatile table = nullptr;
    last_calloc = nullptr;
    if (tarvik::fuzz::stops_program(
            [&] { table = get_map_ranges(ranges, static_cast<int>(args.size()), argv.data()); })) {
        expect(tarvik::fuzz::exit_status == EXIT_FAILURE,
               "get_map_ranges stops with another status");
        out.stopped = true;
        std::free(last_calloc);
    }
    tarvik_logfd = logfd;
    out.messages = messages.text();
    if (table != nullptr) {
        out.has_table = true;
        out.table.assign(table, table + ranges);
        std::free(table);
    }
    return out;
}

bool same_table(const std::vector<id_map_entry> &a, const std::vector<id_map_entry> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].inside_start != b[i].inside_start || a[i].outside_start != b[i].outside_start ||
            a[i].length != b[i].length)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::vector<std::string> args;
    std::string_view rest = tarvik::fuzz::text_of(data + 1, size - 1);
    while (!rest.empty() && args.size() < 64) {
        const size_t colon = rest.find(':');
        args.emplace_back(rest.substr(0, colon));
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    const int argc = static_cast<int>(args.size());
    const int ranges = data[0] & 1 ? (argc + 2) / 3 : static_cast<int8_t>(data[0]) >> 1;

    const Outcome expected = expected_outcome(ranges, args);
    const Outcome actual = actual_outcome(ranges, args);
    expect(actual.stopped == expected.stopped, "get_map_ranges stops on the wrong arguments");
    expect(actual.messages == expected.messages, "get_map_ranges writes other messages");
    expect(actual.has_table == expected.has_table, "get_map_ranges refuses the wrong arguments");
    expect(same_table(actual.table, expected.table), "get_map_ranges gives another table");
    return 0;
}
