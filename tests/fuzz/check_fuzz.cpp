// libFuzzer target for subid-check's checks: the input is a whole file.
// Every line the record parser skips must be reported on its line, every
// finding must name a line of the file (and another one, for conflicts),
// and a line reported for no conflict must not reach into a range that
// starts before it.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "subid/check.hpp"
#include "tarvik/subid.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using tarvik::fuzz::expect;

const std::set<std::string_view> kSkipped = {"blank",    "comment", "nis",       "nul",
                                             "too-long", "crlf",    "malformed", "trailing-blank"};
const std::set<std::string_view> kConflicts = {"overlap", "owner-overlap", "duplicate"};

struct Range {
    uint64_t start, last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input = tarvik::fuzz::text_of(data, size);
    const std::vector<std::string_view> lines = tarvik::fuzz::lines_of(input);

    std::string text(input);
    const auto result = tarvik::subid::check_subid_text(text, ID_KIND_UID);
    expect(result.account_error == 0, "the account files could be read");

    // By line: whether it was reported as skipped, or as a conflict.
    std::vector<bool> skipped(lines.size() + 1), conflict(lines.size() + 1);
    uint64_t previous = 0;
    for (const auto &f : result.findings) {
        expect(f.line >= 1 && f.line <= lines.size(), "a finding names a line of the file");
        expect(f.line >= previous, "findings come in line order");
        previous = f.line;
        expect(!f.message.empty() && f.message.find('\n') == std::string::npos,
               "a finding is one line of text");
        if (kConflicts.count(f.problem)) {
            expect(f.other_line >= 1 && f.other_line <= lines.size() && f.other_line != f.line,
                   "a conflict names another line");
            conflict[f.line] = true;
        }
        if (kSkipped.count(f.problem)) skipped[f.line] = true;
    }

    // Each line as the programs read it.
    std::vector<std::pair<size_t, Range>> records;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line(lines[i]);
        const bool has_nul = line.find('\0') != std::string::npos;
        const auto *record =
            has_nul ? nullptr : static_cast<const subid_record *>(subid_record_parse(line.c_str()));
        const bool nis = !line.empty() && (line[0] == '+' || line[0] == '-');
        if (record == nullptr || nis) {
            expect(skipped[i + 1], "a line the programs skip is reported");
            continue;
        }
        if (record->count == 0) continue;
        uint64_t last = record->start + (record->count - 1);
        if (last < record->start) last = UINT64_MAX;
        records.push_back({i + 1, Range{record->start, last}});
    }
    for (const auto &[line, range] : records) {
        if (conflict[line]) continue;
        for (const auto &[other, earlier] : records)
            expect(!(earlier.start < range.start && earlier.last >= range.start),
                   "a line inside an earlier-starting range is reported");
    }
    return 0;
}
