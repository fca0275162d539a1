// Checks a subordinate ID file: each line as the programs parse it, then the
// ranges together, sorted once.
#include "subid/check.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "engine/internal.hpp"
#include "platform/accounts.h"
#include "platform/android_ids.hpp"
#include "subid/internal.hpp"

namespace tarvik::subid {
namespace {

template <typename T>
using BigVector = std::vector<T, engine::KernelAllocator<T>>;

std::string range_text(uint64_t start, uint64_t count) {
    return std::to_string(start) + "-" + std::to_string(last_id(start, count));
}

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// An ID that some account holds, with the name the lookups give it.
struct TakenId {
    uint64_t id;
    std::string name;
};

// The accounts as the lookups see them, read once: resolving a million
// owners one lookup at a time would read the account file a million times.
class Accounts {
  public:
    Accounts(id_kind kind, int &error) : kind_(kind) {
        auto users = platform::listed_accounts(false, error);
        // The lookups answer with the first line of a name or ID.
        for (const auto &user : users) {
            uid_by_name_.try_emplace(user.name, user.id);
            name_by_uid_.try_emplace(user.id, user.name);
        }
        auto listed = kind == ID_KIND_GID ? platform::listed_accounts(true, error) : users;
        collect_taken(listed);
    }

    // The UID of a user name, as the lookups resolve it.
    std::optional<uint64_t> uid_of(const std::string &name) const {
        if (auto id = platform::generated_id(name)) return id;
        if (auto it = uid_by_name_.find(name); it != uid_by_name_.end()) return it->second;
#if defined(__ANDROID__)
        // Android lists no accounts, so anything else is asked one by one.
        if (passwd *pw = tarvik_getpwnam(name.c_str())) return pw->pw_uid;
#endif
        return std::nullopt;
    }

    std::optional<std::string> user_name_of(uint64_t uid) const {
        if (uid >= platform::kNoId) return std::nullopt;
        if (auto name = platform::generated_name(uid)) return name;
        if (auto it = name_by_uid_.find(uid); it != name_by_uid_.end()) return it->second;
#if defined(__ANDROID__)
        if (passwd *pw = tarvik_getpwuid(static_cast<uid_t>(uid))) return std::string(pw->pw_name);
#endif
        return std::nullopt;
    }

    // The taken IDs within [first, last]: the lowest, with the name the
    // lookups give it, and how many; nullopt for none. The applications'
    // IDs are one interval rather than ten thousand entries.
    std::optional<std::pair<TakenId, size_t>> taken_within(uint64_t first, uint64_t last) const {
        auto listed = listed_within(first, last);
        uint64_t app_first = std::max(first, platform::kAppFirst);
        uint64_t app_last = std::min(last, platform::kAppLast);
        size_t apps = app_first <= app_last ? app_last - app_first + 1 : 0;
        size_t count = static_cast<size_t>(listed.second - listed.first) + apps;
        if (apps > 0) {
            auto both = listed_within(app_first, app_last);
            count -= static_cast<size_t>(both.second - both.first);
        }
        if (count == 0) return std::nullopt;
        // Android's rules answer for an application ID before any file.
        if (apps > 0 && (listed.first == listed.second || app_first <= listed.first->id))
            return std::pair{TakenId{app_first, platform::generated_name(app_first).value_or("")},
                             count};
        return std::pair{*listed.first, count};
    }

    bool groups() const {
        return kind_ == ID_KIND_GID;
    }

  private:
    // Android's fixed IDs come first, as the lookups ask its rules before
    // any file (its applications' IDs are the interval taken_within adds).
    // Other Android users' IDs (N*100000 and up) are left out: they
    // exist only on devices with several users, and the ranges the grant
    // tool hands out start at 100000 among them.
    void collect_taken(const std::vector<platform::ListedAccount> &listed) {
        for (const auto &fixed : platform::fixed_ids())
            taken_.push_back({fixed.id, std::string(fixed.name)});
        for (const auto &account : listed) taken_.push_back({account.id, account.name});
        std::stable_sort(taken_.begin(), taken_.end(),
                         [](const TakenId &a, const TakenId &b) { return a.id < b.id; });
        auto same = [](const TakenId &a, const TakenId &b) { return a.id == b.id; };
        taken_.erase(std::unique(taken_.begin(), taken_.end(), same), taken_.end());
    }

    using TakenIt = std::vector<TakenId>::const_iterator;
    std::pair<TakenIt, TakenIt> listed_within(uint64_t first, uint64_t last) const {
        auto by_id = [](const TakenId &taken, uint64_t id) { return taken.id < id; };
        auto begin = std::lower_bound(taken_.begin(), taken_.end(), first, by_id);
        auto end = std::upper_bound(begin, taken_.end(), last,
                                    [](uint64_t id, const TakenId &t) { return id < t.id; });
        return {begin, end};
    }

    id_kind kind_;
    std::unordered_map<std::string, uint64_t> uid_by_name_;
    std::unordered_map<uint64_t, std::string> name_by_uid_;
    std::vector<TakenId> taken_;  // fixed and listed IDs, sorted, one entry per ID
};

// An owner text, judged once however many lines name it.
struct Owner {
    std::string_view text;
    uint64_t identity;  // equal for owners that are one account
    uint32_t hash;
    uint32_t problems;  // index into the problem lists, or kNoProblems
};
constexpr uint32_t kNoProblems = UINT32_MAX;
using ProblemList = std::vector<std::pair<std::string_view, std::string>>;

// The owners by text: open addressing over a table of indexes, since with
// a million distinct owners a node-based map was the slowest step.
class OwnerTable {
  public:
    // The index of the owner with this text; make(text, hash) builds it
    // the first time.
    template <typename Make>
    uint32_t find_or_add(std::string_view text, Make make) {
        if (2 * (owners_.size() + 1) > slots_.size()) grow();
        auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(text));
        size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            uint32_t index = slots_[at];
            if (index == kEmpty) {
                slots_[at] = static_cast<uint32_t>(owners_.size());
                owners_.push_back(make(text, hash));
                return slots_[at];
            }
            if (owners_[index].hash == hash && owners_[index].text == text) return index;
        }
    }
    // Room for `count` owners without growing.
    void reserve(size_t count) {
        owners_.reserve(count);
        size_t slots = 64;
        while (slots < 2 * count) slots *= 2;
        if (slots > slots_.size()) rehash(slots);
    }
    const Owner &operator[](uint32_t index) const { return owners_[index]; }
    size_t size() const { return owners_.size(); }

  private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    void grow() { rehash(std::max<size_t>(64, slots_.size() * 2)); }
    void rehash(size_t slots) {
        slots_.assign(slots, kEmpty);
        size_t mask = slots_.size() - 1;
        for (uint32_t index = 0; index < owners_.size(); ++index) {
            size_t at = owners_[index].hash & mask;
            while (slots_[at] != kEmpty) at = (at + 1) & mask;
            slots_[at] = index;
        }
    }
    BigVector<uint32_t> slots_;
    BigVector<Owner> owners_;
};

// A record as the programs read it.
struct Record {
    uint64_t start;
    uint64_t count;
    uint64_t identity;
    uint32_t line;
    uint32_t owner;
};

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the field reads as the number a person sees in it.
bool plain_decimal(std::string_view text) {
    return all_digits(text) && (text.size() == 1 || text.front() != '0');
}

// The base strtoul chose for a field, after its blanks and sign.
const char *base_name(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::string_view digits = text.substr(at);
    if (digits.size() > 1 && digits[0] == '0')
        return digits[1] == 'x' || digits[1] == 'X' ? " (hexadecimal)" : " (octal)";
    return "";
}

struct Fields {
    std::string_view owner, start, count, rest;
    size_t found = 0;  // how many of owner, start and count the line has
};

Fields split_fields(std::string_view line) {
    Fields f;
    size_t first = line.find(':');
    f.owner = line.substr(0, first);
    f.found = 1;
    if (first == std::string_view::npos) return f;
    size_t second = line.find(':', first + 1);
    f.start = line.substr(first + 1, second - first - 1);
    if (second == std::string_view::npos) return f;
    f.found = 3;
    size_t third = line.find(':', second + 1);
    f.count = line.substr(second + 1, third - second - 1);
    if (third != std::string_view::npos) f.rest = line.substr(third);
    return f;
}

class Checker {
  public:
    Checker(id_kind kind, int &error) : accounts_(kind, error) {}

    void check_lines(std::span<char> text) {
        final_newline_ = text.empty() || text.back() == '\n';
        // Sized once: growing tables of a million records copies them and
        // touches twice the memory.
        size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        records_.reserve(lines);
        owners_.reserve(lines);
        char *begin = text.data(), *end = text.data() + text.size();
        uint64_t number = 0;
        while (begin < end) {
            char *newline = static_cast<char *>(std::memchr(begin, '\n', end - begin));
            char *line_end = newline != nullptr ? newline : end;
            *line_end = '\0';  // the parser takes C strings; std::string keeps one at the end
            check_line(++number, begin, static_cast<size_t>(line_end - begin));
            begin = line_end + 1;
        }
        lines_ = number;
    }

    // Reported after the line's own problems: it is about the file.
    void check_final_newline() {
        if (!final_newline_)
            add(lines_, {}, "no-newline",
                "the file does not end in a newline; some readers drop its last line");
    }

    void check_overlaps();

    std::vector<Finding> take_findings() {
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding &a, const Finding &b) { return a.line < b.line; });
        return std::move(findings_);
    }

  private:
    Finding &add(uint64_t line, std::string_view owner, std::string_view problem,
                 std::string message) {
        Finding finding;
        finding.line = line;
        finding.owner = owner;
        finding.problem = problem;
        finding.message = std::move(message);
        return findings_.emplace_back(std::move(finding));
    }

    void add(const Record &record, std::string_view problem, std::string message,
             uint64_t other_line = 0) {
        Finding &f = add(record.line, owners_[record.owner].text, problem, std::move(message));
        f.range = true;
        f.start = record.start;
        f.count = record.count;
        f.other_line = other_line;
    }

    void check_line(uint64_t number, char *text, size_t length);
    void explain_skipped(uint64_t number, std::string_view line);
    void check_record(uint64_t number, std::string_view line, const subid_record &parsed);
    void check_record_text(uint64_t number, std::string_view line, const subid_record &parsed);
    void check_number(uint64_t number, std::string_view owner, const char *field,
                      std::string_view text, uint64_t value);
    uint32_t owner_index(std::string_view text);
    ProblemList judge_owner(std::string_view text, uint64_t &identity) const;
    void check_range(const Record &record);

    Accounts accounts_;
    OwnerTable owners_;
    std::vector<ProblemList> problem_lists_;
    uint32_t last_owner_ = kNoProblems;  // lines of one owner often follow each other
    BigVector<Record> records_;
    std::vector<Finding> findings_;
    uint64_t lines_ = 0;
    bool final_newline_ = true;
};

void Checker::check_line(uint64_t number, char *text, size_t length) {
    std::string_view line(text, length);
    std::string_view head = line.substr(0, line.find(':'));
    if (std::memchr(text, '\0', length) != nullptr) {
        // The engine keeps such a line unparsed: a reader stopping at the
        // NUL would see another record than the one written.
        add(number, head.substr(0, head.find('\0')), "nul",
            "the line holds a NUL byte; the programs skip it");
        return;
    }
    if (!line.empty() && (line.front() == '+' || line.front() == '-')) {
        add(number, head, "nis",
            std::string("the line begins with '") + line.front() +
                "', so the programs take it for a NIS line and skip it");
        return;
    }
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) {
        add(number, {}, "blank", "blank line; the programs skip it");
        return;
    }
    const auto *parsed = static_cast<const subid_record *>(subid_record_parse(text));
    if (parsed == nullptr)
        explain_skipped(number, line);
    else
        check_record(number, line, *parsed);
}

void Checker::explain_skipped(uint64_t number, std::string_view line) {
    Fields f = split_fields(line);
    const std::string skip = "; the programs skip the line";
    if (line.front() == '#')
        add(number, f.owner, "comment",
            "comment line; the programs skip it, since this format has no comments");
    else if (line.size() >= kLineLimit)
        add(number, f.owner, "too-long",
            "line of " + std::to_string(line.size()) + " characters; the programs skip lines of " +
                std::to_string(kLineLimit) + " or more");
    else if (line.back() == '\r')
        add(number, f.owner, "crlf", "the line ends in a carriage return (a DOS line end)" + skip);
    else if (line.back() == ' ' || line.back() == '\t')
        add(number, f.owner, "trailing-blank", "the line ends in a blank" + skip);
    else if (f.found < 3)
        add(number, f.owner, "malformed", "not an owner:start:count line" + skip);
    else if (f.owner.empty() || f.start.empty() || f.count.empty())
        add(number, f.owner, "malformed",
            std::string("the ") +
                (f.owner.empty()   ? "owner"
                 : f.start.empty() ? "start"
                                   : "count") +
                " is empty" + skip);
    else {
        unsigned long ignored;
        bool start_ok = getulong(std::string(f.start).c_str(), &ignored) == 1;
        add(number, f.owner, "malformed",
            std::string(start_ok ? "count " : "start ") + quoted(start_ok ? f.count : f.start) +
                " is not a number the programs accept" + skip);
    }
}

void Checker::check_number(uint64_t number, std::string_view owner, const char *field,
                           std::string_view text, uint64_t value) {
    if (plain_decimal(text)) return;
    add(number, owner, "number-form",
        std::string(field) + " " + quoted(text) + " is read as " + std::to_string(value) +
            base_name(text));
}

void Checker::check_record(uint64_t number, std::string_view line, const subid_record &parsed) {
    size_t first_finding = findings_.size();
    check_record_text(number, line, parsed);
    // Whatever is wrong with a record, readers of the output get its range.
    for (size_t i = first_finding; i < findings_.size(); ++i) {
        findings_[i].range = true;
        findings_[i].start = parsed.start;
        findings_[i].count = parsed.count;
    }
}

void Checker::check_record_text(uint64_t number, std::string_view line,
                                const subid_record &parsed) {
    Fields f = split_fields(line);
    if (f.owner.front() == '#')
        add(number, f.owner, "comment",
            "comment line, but the programs read it as a range of owner " + quoted(f.owner));
    if (!f.rest.empty())
        add(number, f.owner, "extra-field",
            "the programs ignore the text after the count (" + quoted(f.rest) + ")");
    check_number(number, f.owner, "start", f.start, parsed.start);
    check_number(number, f.owner, "count", f.count, parsed.count);

    uint32_t owner = owner_index(f.owner);
    if (uint32_t list = owners_[owner].problems; list != kNoProblems)
        for (const auto &[problem, message] : problem_lists_[list])
            add(number, f.owner, problem, message);
    Record record{parsed.start, parsed.count, owners_[owner].identity,
                  static_cast<uint32_t>(number), owner};
    check_range(record);
    if (record.count > 0) records_.push_back(record);
}

// Owners are judged once per distinct text: a file names few owners many
// times, or a million owners once each.
uint32_t Checker::owner_index(std::string_view text) {
    if (last_owner_ != kNoProblems && owners_[last_owner_].text == text) return last_owner_;
    last_owner_ = owners_.find_or_add(text, [this](std::string_view text, uint32_t hash) {
        // An owner that is no account is only ever the same as itself.
        Owner owner{text, (uint64_t{1} << 32) + owners_.size(), hash, kNoProblems};
        ProblemList problems = judge_owner(text, owner.identity);
        if (!problems.empty()) {
            owner.problems = static_cast<uint32_t>(problem_lists_.size());
            problem_lists_.push_back(std::move(problems));
        }
        return owner;
    });
    return last_owner_;
}

ProblemList Checker::judge_owner(std::string_view text, uint64_t &identity) const {
    ProblemList problems;
    std::string name(text);
    if (all_digits(text)) {
        // The programs take such an owner for a UID where they match by
        // UID, and for a name where they match by name.
        unsigned long uid = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
        auto account = ec == std::errc() ? accounts_.user_name_of(uid) : std::nullopt;
        if (ec == std::errc() && uid < platform::kNoId) identity = uid;
        problems.emplace_back(
            "numeric-owner",
            "the owner is a UID; subid-list and other readers that match owners by name do "
            "not find this range" +
                (account ? " (UID " + name + " is " + *account + ")" : std::string()));
        if (!account) problems.emplace_back("unknown-owner", "no account has UID " + name);
    } else if (auto uid = accounts_.uid_of(name)) {
        identity = *uid;
    } else {
        problems.emplace_back("unknown-owner", "no account has this name");
    }
    return problems;
}

void Checker::check_range(const Record &record) {
    if (record.count == 0) {
        add(record, "zero-count", "the count is 0, so the range holds no IDs");
        return;
    }
    uint64_t last = last_id(record.start, record.count);
    if (last > kLastId)
        add(record, "past-end",
            "range " + range_text(record.start, record.count) + " reaches past " +
                std::to_string(kLastId) + ", the highest ID");
    if (record.start > kLastId) return;
    auto within = accounts_.taken_within(record.start, std::min(last, kLastId));
    if (!within) return;
    const auto &[taken, how_many] = *within;
    const char *id = accounts_.groups() ? "GID" : "UID";
    std::string message = "range " + range_text(record.start, record.count) + " covers the " + id +
                          " of " + (accounts_.groups() ? "group " : "") + taken.name + " (" +
                          std::to_string(taken.id) + ")";
    if (how_many > 1)
        message += " and " + std::to_string(how_many - 1) + " other " +
                   (accounts_.groups() ? "group" : "account") + " " + id +
                   (how_many > 2 ? "s" : "");
    add(record, "covers-account", std::move(message));
}

// Sorted once by start, the ranges are swept keeping the one that reaches
// furthest: each range that begins before that one ends overlaps it. Every
// line is reported once, against that range, so a range spanning a million
// others yields a million lines and not the million squared pairs.
void Checker::check_overlaps() {
    // File order is no longer needed: the records are sorted in place.
    BigVector<Record> &sorted = records_;
    std::sort(sorted.begin(), sorted.end(), [](const Record &a, const Record &b) {
        return std::tie(a.start, a.count, a.identity, a.line) <
               std::tie(b.start, b.count, b.identity, b.line);
    });
    const Record *reach = nullptr;  // reaches furthest so far
    const Record *run = nullptr;    // first of a run of one owner's identical ranges
    for (const Record &record : sorted) {
        if (run != nullptr && run->start == record.start && run->count == record.count &&
            run->identity == record.identity) {
            add(record, "duplicate", "same range as line " + std::to_string(run->line), run->line);
            continue;
        }
        run = &record;
        if (reach != nullptr && record.start <= last_id(reach->start, reach->count)) {
            const Owner &other = owners_[reach->owner];
            bool same = reach->identity == record.identity;
            add(record, same ? "owner-overlap" : "overlap",
                "range " + range_text(record.start, record.count) + " overlaps line " +
                    std::to_string(reach->line) + " (" + std::string(other.text) + " " +
                    range_text(reach->start, reach->count) + ")" +
                    (same ? " of the same account" : ""),
                reach->line);
        }
        if (reach == nullptr ||
            last_id(record.start, record.count) > last_id(reach->start, reach->count))
            reach = &record;
    }
}

}  // namespace

CheckResult check_subid_text(std::span<char> text, id_kind kind) {
    CheckResult result;
    Checker checker(kind, result.account_error);
    if (result.account_error != 0) return result;
    checker.check_lines(text);
    checker.check_overlaps();
    checker.check_final_newline();
    result.findings = checker.take_findings();
    return result;
}

}  // namespace tarvik::subid
