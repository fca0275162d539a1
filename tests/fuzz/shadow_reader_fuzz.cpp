// libFuzzer target for the sequential reader of the shadow file: the input
// is the file, which the reader opens at its fixed path (see fixed_file.hpp).
// getspent must give, line by line, the record that sgetspent makes of a
// line that the reader's buffer holds and that has no NUL byte, nothing for
// any other line, and nothing at the end; setspent must start again at the
// first line; getspnam must find a name's first record before the first
// line that is none, and leave the file closed; and reading the file must
// not disturb a record from sgetspent, nor the reverse.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/fuzz/fixed_file.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using tarvik::fuzz::expect;

// The reader's line buffer holds 1023 characters and the end of text.
constexpr size_t kLongestLine = 1023;
// getspnam is asked for the names of this many records at most.
constexpr size_t kNamesLookedUp = 8;

struct Shadow {
    std::string name, password;
    std::array<long, 6> numbers;
    unsigned long flag;
    bool operator==(const Shadow &) const = default;
};
using Record = std::optional<Shadow>;

Record record_of(const spwd *sp) {
    if (sp == nullptr) return std::nullopt;
    return Shadow{sp->sp_namp,
                  sp->sp_pwdp,
                  {sp->sp_lstchg, sp->sp_min, sp->sp_max, sp->sp_warn, sp->sp_inact, sp->sp_expire},
                  sp->sp_flag};
}

Record parsed(std::string_view line) {
    return record_of(sgetspent(std::string(line).c_str()));
}

std::vector<Record> expected_records(std::string_view file) {
    std::vector<Record> records;
    for (const std::string_view line : tarvik::fuzz::lines_of(file)) {
        const bool held = line.size() <= kLongestLine && line.find('\0') == std::string_view::npos;
        records.push_back(held ? parsed(line) : std::nullopt);
    }
    return records;
}

Record first_of(const std::vector<Record> &records) {
    return records.empty() ? std::nullopt : records.front();
}

void check_walk(const std::vector<Record> &expected) {
    setspent();
    for (const Record &record : expected) {
        const Record read = record_of(getspent());
        expect(read == record, "getspent gives another record");
        if (read)
            expect(read->name.find_first_of(":\n") == std::string::npos &&
                       read->password.find_first_of(":\n") == std::string::npos,
                   "a record's text holds a separator");
    }
    expect(getspent() == nullptr, "getspent reads past the end");
    setspent();
    expect(record_of(getspent()) == first_of(expected), "setspent does not start again");
    endspent();
}

// The first record of the name, in the records before the first line that
// is none.
Record expected_lookup(const std::vector<Record> &records, const std::string &name) {
    for (const Record &record : records) {
        if (!record) break;
        if (record->name == name) return record;
    }
    return std::nullopt;
}

void check_lookups(const std::vector<Record> &expected) {
    std::vector<std::string> names = {"name-of-no-record"};
    for (const Record &record : expected)
        if (record && names.size() <= kNamesLookedUp) names.push_back(record->name);
    for (const std::string &name : names) {
        expect(record_of(getspnam(name.c_str())) == expected_lookup(expected, name),
               "getspnam finds another record");
        expect(record_of(getspent()) == first_of(expected), "getspnam leaves the file open");
        endspent();
    }
}

// Each parser keeps its record in storage of its own.
void check_storage(const std::vector<Record> &expected) {
    const spwd *kept = sgetspent("kept:pw:1:2:3:4:5:6:7");
    const Record before = record_of(kept);
    check_walk(expected);
    check_lookups(expected);
    expect(record_of(kept) == before, "reading the file changes a record from sgetspent");

    setspent();
    const spwd *read = getspent();
    const Record read_before = record_of(read);
    sgetspent("other:pw2:7:6:5:4:3:2:1");
    expect(record_of(read) == read_before, "sgetspent changes a record read from the file");
    endspent();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tarvik::fuzz::redirect_to_scratch_file(TARVIK_PATH_SHADOW);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view file = tarvik::fuzz::text_of(data, size);
    tarvik::fuzz::write_scratch_file(file);
    check_storage(expected_records(file));
    return 0;
}
