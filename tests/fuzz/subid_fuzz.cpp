// libFuzzer target for the subordinate ID files: the input is a whole file.
// Every line must parse exactly as a separate reading of the line rules
// (with the standard strtoul) says, getulong must agree with strtoul, a
// record written out must read back the same, and the engine must keep the
// file as it was.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/subid.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using tarvik::fuzz::expect;

std::optional<unsigned long> whole_ulong(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

struct Expected {
    std::string owner;
    unsigned long start, count;
};

std::optional<Expected> reference_parse(const std::string &line) {
    if (line.size() >= 1024) return std::nullopt;
    std::vector<std::string> fields;
    for (size_t start = 0; fields.size() < 3;) {
        const size_t colon = line.find(':', start);
        fields.push_back(line.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (fields.size() < 3 || fields[0].empty()) return std::nullopt;
    const auto start = whole_ulong(fields[1]), count = whole_ulong(fields[2]);
    if (!start || !count) return std::nullopt;
    return Expected{fields[0], *start, *count};
}

bool same_record(const subid_record &a, const subid_record &b) {
    return std::strcmp(a.owner, b.owner) == 0 && a.start == b.start && a.count == b.count;
}

// What put writes is a line that parses back to the same record. Numbers
// read in hexadecimal or octal may grow when written in decimal, past the
// parser's limit: such a record is one that the changing operations refuse
// to make, which they ask subid_owner_problem about.
void check_written(const subid_record &record) {
    const std::string owner = record.owner;
    const subid_record copy{const_cast<char *>(owner.c_str()), record.start, record.count};
    tarvik::fuzz::MemoryStream out;
    expect(subid_record_put(&copy, out.stream()) == 0, "put failed");
    std::string line = out.text();
    expect(!line.empty() && line.back() == '\n', "a written record has no newline");
    line.pop_back();
    if (line.size() >= 1024) {
        expect(subid_owner_problem(copy.owner, copy.start, copy.count) != nullptr,
               "a record too long to read back passes as storable");
        return;
    }
    const auto *again = static_cast<const subid_record *>(subid_record_parse(line.c_str()));
    expect(again != nullptr, "a written record does not read back");
    expect(same_record(copy, *again), "a written record reads back changed");
}

void check_line(std::string_view line) {
    // The parser sees a C string, which ends at a NUL byte.
    const std::string text(line.substr(0, line.find('\0')));
    unsigned long number = 0;
    const auto expected_number = whole_ulong(text);
    expect((getulong(text.c_str(), &number) == 1) == expected_number.has_value(),
           "getulong accepts the wrong texts");
    if (expected_number) expect(number == *expected_number, "getulong gives another number");

    const auto expected = reference_parse(text);
    const auto *parsed = static_cast<const subid_record *>(subid_record_parse(text.c_str()));
    expect(expected.has_value() == (parsed != nullptr), "the parser accepts the wrong lines");
    if (parsed == nullptr) return;
    expect(expected->owner == parsed->owner && expected->start == parsed->start &&
               expected->count == parsed->count,
           "the parser gives another record");
    check_written(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = tarvik::fuzz::text_of(data, size);
    for (const std::string_view line : tarvik::fuzz::lines_of(text)) check_line(line);
    tarvik::fuzz::check_database_file(subuid_db, text, [](const void *parsed, const void *kept) {
        expect(same_record(*static_cast<const subid_record *>(parsed),
                           *static_cast<const subid_record *>(kept)),
               "the engine keeps another record than the parser made");
    });
    return 0;
}
