// libFuzzer target for subid-check's checks: the input is a whole file,
// judged beside the programs' own reading of it (the engine's rules and the
// record parser). A line the programs skip is reported once, as skipped; a
// line they read is never reported as skipped, and every finding on it
// carries the range they read. Where the check finds nothing wrong with
// how a line reads, a person reading it plainly gets that same range.
// Conflicts are judged against the parser's ranges: each names a range
// that overlaps its own, the first of those that reach furthest, and a
// range inside an earlier-starting one is reported. With a second Android
// user on the device, a range is reported for reaching its IDs exactly when
// it does.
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
constexpr uint64_t kLastId = 4294967294u;

// The device has a second user, 10, whose UIDs are its eight platform
// services and the 10000s and 90000s of its block.
const std::vector<uint64_t> kAndroidUsers = {10};
bool reaches_user_10(uint64_t first, uint64_t last) {
    const uint64_t base = 1000000;
    for (uint64_t service : {1000, 1001, 1002, 1007, 1027, 1068, 1073, 2000})
        if (first <= base + service && base + service <= last) return true;
    return (first <= base + 19999 && last >= base + 10000) ||
           (first <= base + 99999 && last >= base + 90000);
}

// A finding, its texts copied out of the call.
struct Seen {
    uint64_t line;
    std::string owner;
    bool range;
    uint64_t start, count;
    std::string problem, message;
    uint64_t other_line;
};

// A line as the programs read it.
struct Read {
    bool record = false;
    std::string owner;
    uint64_t start = 0, count = 0;
    uint64_t last() const {
        return count - 1 > UINT64_MAX - start ? UINT64_MAX : start + count - 1;
    }
    bool overlaps(const Read &other) const {
        return record && other.record && count > 0 && other.count > 0 && start <= other.last() &&
               other.start <= last();
    }
};

Read read_as_the_programs_do(std::string_view line) {
    Read read;
    const std::string text(line);
    if (text.find('\0') != std::string::npos) return read;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) return read;
    const auto *record = static_cast<const subid_record *>(subid_record_parse(text.c_str()));
    if (record == nullptr) return read;
    read = {true, record->owner, record->start, record->count};
    return read;
}

bool plain_decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The number a person sees in a field that plain_decimal accepts; false
// when it does not fit.
bool value_of(std::string_view text, uint64_t &value) {
    value = 0;
    for (char c : text) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// What the check says about one record line's text, against the line.
void check_plain_reading(std::string_view line, const Read &read,
                         const std::multiset<std::string> &problems) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    const size_t third = line.find(':', second + 1);
    const std::string_view owner = line.substr(0, first);
    const std::string_view start = line.substr(first + 1, second - first - 1);
    const std::string_view count = line.substr(second + 1, third - second - 1);
    expect(owner == read.owner, "the owner is the text before the first ':'");
    expect((problems.count("comment") == 1) == (owner[0] == '#'),
           "an owner beginning with '#' is reported as a comment, and only such a one");
    expect((problems.count("extra-field") == 1) == (third != std::string_view::npos),
           "text after the count is reported, and only such text");
    const size_t unplain = (plain_decimal(start) ? 0u : 1u) + (plain_decimal(count) ? 0u : 1u);
    expect(problems.count("number-form") == unplain,
           "each field that is not plain decimal is reported, and only such a field");
    uint64_t value;
    if (plain_decimal(start))
        expect(value_of(start, value) && value == read.start, "a plain start reads as written");
    if (plain_decimal(count))
        expect(value_of(count, value) && value == read.count, "a plain count reads as written");
    expect((problems.count("zero-count") == 1) == (read.count == 0), "a count of 0 is reported");
    expect((problems.count("past-end") == 1) == (read.count > 0 && read.last() > kLastId),
           "a range past the last ID is reported, and only such a range");
    expect((problems.count("android-user") == 1) == (read.count > 0 && read.start <= kLastId &&
                                                     reaches_user_10(read.start, read.last())),
           "a range that reaches the IDs of Android user 10 is reported once, and only such a "
           "range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input = tarvik::fuzz::text_of(data, size);
    const std::vector<std::string_view> lines = tarvik::fuzz::lines_of(input);

    std::string text(input);
    std::vector<Seen> findings;
    const auto result = tarvik::subid::check_subid_text(
        text, ID_KIND_UID,
        [&](const tarvik::subid::Finding &f) {
            findings.push_back({f.line, std::string(f.owner), f.range, f.start, f.count,
                                std::string(f.problem), f.message, f.other_line});
        },
        kAndroidUsers);
    expect(result.account_error == 0, "the account files could be read");
    expect(result.findings == findings.size(), "the count is of the findings reported");
    expect(text == input, "the text holds its bytes again after the check");

    std::vector<Read> reads;
    for (const std::string_view line : lines) reads.push_back(read_as_the_programs_do(line));

    // Each line's findings, in order.
    std::vector<std::multiset<std::string>> problems(lines.size() + 1);
    std::vector<const Seen *> conflict(lines.size() + 1);
    uint64_t previous = 0;
    for (const Seen &f : findings) {
        expect(f.line >= 1 && f.line <= lines.size(), "a finding names a line of the file");
        expect(f.line >= previous, "findings come in line order");
        previous = f.line;
        expect(!f.message.empty() && f.message.find('\n') == std::string::npos,
               "a finding is one line of text");
        if (f.problem == "no-newline") {
            expect(f.line == lines.size() && input.back() != '\n' && f.owner.empty() && !f.range,
                   "a missing last newline is reported on the last line");
            continue;
        }
        const Read &read = reads[f.line - 1];
        problems[f.line].insert(f.problem);
        if (!read.record) {
            expect(kSkipped.count(f.problem) == 1 && !f.range,
                   "a line the programs skip is reported as skipped, without a range");
            continue;
        }
        // "comment" also names a record whose owner begins with '#'.
        expect(kSkipped.count(f.problem) == 0 || f.problem == "comment",
               "a line the programs read is not reported skipped");
        expect(f.range && f.start == read.start && f.count == read.count && f.owner == read.owner,
               "a finding on a record carries the owner and range the programs read");
        if (kConflicts.count(f.problem)) {
            expect(conflict[f.line] == nullptr, "a line is reported for one conflict at most");
            conflict[f.line] = &f;
        }
    }
    expect(input.empty() || input.back() == '\n' ||
               (!findings.empty() && findings.back().problem == "no-newline"),
           "a missing last newline is reported");

    for (size_t i = 0; i < lines.size(); ++i) {
        const Read &read = reads[i];
        if (!read.record) {
            expect(problems[i + 1].size() == 1, "a line the programs skip is reported once");
            continue;
        }
        check_plain_reading(lines[i], read, problems[i + 1]);
        if (const Seen *c = conflict[i + 1]) {
            expect(c->other_line >= 1 && c->other_line <= lines.size() && c->other_line != c->line,
                   "a conflict names another line");
            const Read &other = reads[c->other_line - 1];
            expect(read.overlaps(other), "a conflict names a range that overlaps its own");
            expect(other.start < read.start ||
                       (other.start == read.start && other.count <= read.count),
                   "a conflict names a range that begins first");
            if (c->problem == "duplicate")
                expect(other.start == read.start && other.count == read.count,
                       "a duplicate names the same range");
            if (c->problem == "overlap")
                expect(other.owner != read.owner, "an overlap of one owner's ranges is its own");
            if (c->problem == "duplicate") continue;
            // The range named reaches furthest of those sorted before this
            // one, and of those reaching as far it begins first. Ranges
            // alike in start and count are ordered by account, which is
            // left out here.
            for (const Read &before : reads) {
                if (!before.record || before.count == 0 ||
                    !(before.start < read.start ||
                      (before.start == read.start && before.count < read.count)))
                    continue;
                expect(before.last() < other.last() ||
                           (before.last() == other.last() && before.start >= other.start),
                       "a conflict names the first range that reaches furthest");
            }
            continue;
        }
        for (const Read &other : reads)
            expect(!read.overlaps(other) || other.start > read.start ||
                       (other.start == read.start && other.count >= read.count),
                   "a range inside one that begins first, or at the same start and shorter, "
                   "is reported");
    }
    return 0;
}
