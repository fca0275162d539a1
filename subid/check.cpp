// Checks a subordinate ID file: each line as the programs parse it, and the
// ranges together, sorted once.
#include "subid/check.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/internal.hpp"
#include "platform/android_ids.hpp"
#include "subid/internal.hpp"
#include "tarvik/paths.h"

namespace tarvik::subid {
namespace {

template <typename T>
using BigVector = std::vector<T, engine::KernelAllocator<T>>;

std::string range_text(uint64_t start, uint64_t count) {
    return std::to_string(start) + "-" + std::to_string(last_id(start, count));
}

std::string quoted(std::string_view text) {
    return (std::string(1, '"') += text) += '"';
}

// An ID that some account holds, with the name the lookups give it.
struct TakenId {
    uint64_t id;
    std::string name;
};

// The IDs a range reaches: the lowest, named, and how many.
struct Reached {
    TakenId lowest;
    uint64_t count;
};

// An Android user besides user 0 that exists on the device, with the IDs
// Android's rules give it.
struct AndroidUser {
    uint64_t user;
    std::vector<platform::IdBlock> blocks;
    uint64_t before;  // IDs of the users listed before it, so that spans of users are summed
};

// The Android users a range reaches: the first and last of them, how many,
// and the IDs of theirs it holds.
struct ReachedUsers {
    uint64_t first;
    uint64_t last;
    uint64_t users;
    Reached ids;
};

// What keeps the device's own lookups from an account that ours find:
// they skip names without "system_" in the system's file, which the suite
// manages and reads whole, and a file that does not end in a newline. Such
// an account is one to the suite and to no other program on the device (a
// container runtime, ls -l).
struct Unseen {
    std::string_view ignored_file;  // the account's file, as the device names it, if ignored
    bool unprefixed = false;        // in the system's file without "system_"
};

constexpr std::string_view kSystemPrefix = "system_";

// A path as the device names it, without the build's root.
std::string_view device_path(const char *path) {
    return path + (sizeof(TARVIK_ROOT) - 1);
}

// The accounts as the lookups see them, read once: resolving a million
// owners one lookup at a time would read the account files a million times.
class Accounts {
  public:
    Accounts(id_kind kind, std::span<const uint64_t> android_users, int &error) : kind_(kind) {
        auto users = platform::listed_accounts(false, error);
        // The lookups answer with the first line of a name or ID; the
        // device sees a name if any of its lines is one it reads.
        for (const auto &user : users) {
            auto it = by_name_.try_emplace(user.name, user).first;
            it->second.seen |= user.unseen == platform::Unseen::no;
            name_by_uid_.try_emplace(user.id, user.name);
        }
        auto listed = kind == ID_KIND_GID ? platform::listed_accounts(true, error) : users;
        uint64_t before = 0;
        for (uint64_t user : android_users) {
            if (user == 0) continue;
            users_.push_back({user, platform::rule_blocks(user, groups()), before});
            before += ids_within(users_.back(), 0, UINT64_MAX).count;
        }
        collect_named(listed);
        collect_covered();
    }

    // The UID of a user name, as the lookups resolve it: the fixed table,
    // the account files, then Android's rules.
    std::optional<uint64_t> uid_of(const std::string &name) const {
        if (const auto *fixed = platform::fixed_by_name(name)) return fixed->id;
        if (auto it = by_name_.find(name); it != by_name_.end()) return it->second.id;
        return platform::rule_id(name, false);
    }

    std::optional<std::string> user_name_of(uint64_t uid) const {
        if (uid >= platform::kNoId) return std::nullopt;
        if (const auto *fixed = platform::fixed_by_id(uid)) return std::string(fixed->name);
        if (auto it = name_by_uid_.find(uid); it != name_by_uid_.end()) return it->second;
        return platform::rule_name(uid, false);
    }

    // Why the device's own lookups miss the account that uid_of finds for
    // a name; nothing when they find one too. Fixed names and the names
    // the rules make come from no file.
    std::optional<Unseen> unseen_by_device(const std::string &name) const {
        auto it = by_name_.find(name);
        if (it == by_name_.end() || it->second.seen || platform::fixed_by_name(name) ||
            platform::rule_id(name, false))
            return std::nullopt;
        const Named &named = it->second;
        Unseen unseen;
        if (named.unseen == platform::Unseen::no_final_newline)
            unseen.ignored_file = device_path(named.file);
        unseen.unprefixed =
            std::string_view(named.file) == TARVIK_PATH_PASSWD && !name.starts_with(kSystemPrefix);
        return unseen;
    }

    // The IDs of accounts within [first, last]: Android's fixed IDs, user
    // 0's OEM and application IDs, and the account files' IDs. Spans and
    // running totals make this a search, not a walk over ten thousand
    // application IDs.
    std::optional<Reached> accounts_within(uint64_t first, uint64_t last) const {
        auto begin = std::lower_bound(
            covered_.begin(), covered_.end(), first,
            [](const platform::IdBlock &span, uint64_t id) { return span.last < id; });
        auto end = std::upper_bound(
            begin, covered_.end(), last,
            [](uint64_t id, const platform::IdBlock &span) { return id < span.first; });
        if (begin == end) return std::nullopt;
        uint64_t count = totals_[end - covered_.begin()] - totals_[begin - covered_.begin()];
        if (first > begin->first) count -= first - begin->first;
        if (std::prev(end)->last > last) count -= std::prev(end)->last - last;
        uint64_t lowest = std::max(first, begin->first);
        return Reached{{lowest, name_of(lowest)}, count};
    }

    // The Android users besides user 0 whose IDs [first, last] reaches. A
    // device may have tens of thousands of users, so this is a search: all
    // users between the first and the last reached are reached whole.
    std::optional<ReachedUsers> android_users_within(uint64_t first, uint64_t last) const {
        auto begin = user_from(first / platform::kPerUser);
        auto end = user_from(last / platform::kPerUser + 1);
        // Only the users at either end can lie in part, or wholly, outside.
        while (begin != end && ids_within(*begin, first, last).count == 0) ++begin;
        while (end != begin && ids_within(*std::prev(end), first, last).count == 0) --end;
        if (begin == end) return std::nullopt;
        auto back = std::prev(end);
        Reached ids = ids_within(*begin, first, last);
        if (back != begin)
            ids.count +=
                back->before - std::next(begin)->before + ids_within(*back, first, last).count;
        ids.lowest.name = name_of(ids.lowest.id);
        return ReachedUsers{begin->user, back->user, static_cast<uint64_t>(end - begin), ids};
    }

    bool groups() const { return kind_ == ID_KIND_GID; }

  private:
    // The name the lookups give an ID: the fixed table, the file, then
    // Android's rules.
    std::string name_of(uint64_t id) const {
        auto it = std::lower_bound(named_.begin(), named_.end(), id,
                                   [](const TakenId &taken, uint64_t id) { return taken.id < id; });
        if (it != named_.end() && it->id == id) return it->name;
        return platform::rule_name(id, groups()).value_or("");
    }

    // Android's fixed IDs come first, as the lookups ask its table before
    // any file.
    void collect_named(const std::vector<platform::ListedAccount> &listed) {
        for (const auto &fixed : platform::fixed_ids())
            named_.push_back({fixed.id, std::string(fixed.name)});
        for (const auto &account : listed) named_.push_back({account.id, account.name});
        std::stable_sort(named_.begin(), named_.end(),
                         [](const TakenId &a, const TakenId &b) { return a.id < b.id; });
        auto same = [](const TakenId &a, const TakenId &b) { return a.id == b.id; };
        named_.erase(std::unique(named_.begin(), named_.end(), same), named_.end());
    }

    // One user's IDs within [first, last]: how many, and the lowest, not
    // yet named.
    static Reached ids_within(const AndroidUser &user, uint64_t first, uint64_t last) {
        Reached reached{{0, {}}, 0};
        for (const auto &block : user.blocks) {
            uint64_t from = std::max(first, block.first), to = std::min(last, block.last);
            if (from > to) continue;
            if (reached.count == 0) reached.lowest.id = from;
            reached.count += to - from + 1;
        }
        return reached;
    }

    // The first existing Android user numbered user or above.
    std::vector<AndroidUser>::const_iterator user_from(uint64_t user) const {
        return std::lower_bound(
            users_.begin(), users_.end(), user,
            [](const AndroidUser &known, uint64_t wanted) { return known.user < wanted; });
    }

    bool in_android_user(uint64_t id) const {
        auto it = user_from(id / platform::kPerUser);
        if (it == users_.end() || it->user != id / platform::kPerUser) return false;
        return std::any_of(it->blocks.begin(), it->blocks.end(), [id](const auto &block) {
            return id >= block.first && id <= block.last;
        });
    }

    // Each ID is reported under one code: an ID that an existing Android
    // user's rules give is that user's, even where the file names it too.
    // Users that do not exist are left out: most devices have only user 0,
    // and the ranges the grant tool hands out start at 100000 among them.
    void collect_covered() {
        std::vector<platform::IdBlock> spans = platform::rule_blocks(0, groups());
        for (const TakenId &named : named_)
            if (!in_android_user(named.id)) spans.push_back({named.id, named.id});
        std::sort(spans.begin(), spans.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &span : spans) {
            if (!covered_.empty() && span.first <= covered_.back().last + 1)
                covered_.back().last = std::max(covered_.back().last, span.last);
            else
                covered_.push_back(span);
        }
        totals_.push_back(0);
        for (const auto &span : covered_)
            totals_.push_back(totals_.back() + span.last - span.first + 1);
    }

    id_kind kind_;
    // A name's first line, which the lookups answer with.
    struct Named {
        uint64_t id;
        const char *file;
        platform::Unseen unseen;
        bool seen = false;  // by the device, on this or a later line
        explicit Named(const platform::ListedAccount &account)
            : id(account.id), file(account.file), unseen(account.unseen) {}
    };
    std::unordered_map<std::string, Named> by_name_;
    std::unordered_map<uint64_t, std::string> name_by_uid_;
    std::vector<AndroidUser> users_;          // ascending
    std::vector<TakenId> named_;              // fixed and listed IDs, sorted, one entry per ID
    std::vector<platform::IdBlock> covered_;  // disjoint, ascending
    std::vector<uint64_t> totals_;            // IDs in the spans before each one
};

// Memory that reads as zeros and is only touched where it is written: an
// owner table sized for a file of empty lines costs nothing until owners
// arrive.
void *zeroed_memory(size_t bytes) {
    void *block = bytes >= engine::KernelAllocator<char>::kMapFrom ? engine::map_memory(bytes)
                                                                   : std::calloc(bytes, 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release_zeroed(void *block, size_t bytes) {
    if (bytes >= engine::KernelAllocator<char>::kMapFrom)
        engine::unmap_memory(block, bytes);
    else
        std::free(block);
}

// An owner text, judged once however many lines name it.
struct Owner {
    std::string_view text;
    uint64_t identity;  // equal for owners that are one account
    uint32_t hash;
    bool problems;  // the owner is reported on each of its lines
};

// What the owner text of a record is.
struct OwnerVerdict {
    std::optional<uint64_t> uid;         // of the account it names, as the programs resolve it
    bool numeric = false;                // written as a UID
    std::optional<std::string> account;  // for a numeric owner, the name of its UID
    // For a named owner, why the device's own lookups do not find it.
    std::optional<Unseen> unseen;
};

// The owners by text: open addressing over a table of indexes, since with
// a million distinct owners a node-based map was the slowest step. The
// hash is fixed and known, so owner names can be chosen to collide: a probe
// ends after kMaxProbe slots, and an owner that finds no place within them
// goes to an ordered map, whose cost does not depend on the hash. Which
// owners land there never shows in the output.
class OwnerTable {
  public:
    OwnerTable() = default;
    OwnerTable(const OwnerTable &) = delete;
    OwnerTable &operator=(const OwnerTable &) = delete;
    ~OwnerTable() {
        if (slots_ != nullptr) release_zeroed(slots_, slot_count_ * sizeof(Slot));
    }

    // The index of the owner with this text; make(text, hash) builds it
    // the first time.
    template <typename Make>
    uint32_t find_or_add(std::string_view text, Make make) {
        if (2 * (owners_.size() + 1) > slot_count_) grow();
        auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(text));
        size_t mask = slot_count_ - 1;
        size_t at = hash & mask;
        for (size_t probe = 0; probe < kMaxProbe; ++probe, at = (at + 1) & mask) {
            Slot &slot = slots_[at];
            if (slot.index == kEmpty) {
                slot = {static_cast<uint32_t>(owners_.size()) + 1, hash};
                owners_.push_back(make(text, hash));
                return slot.index - 1;
            }
            if (slot.hash == hash && owners_[slot.index - 1].text == text) return slot.index - 1;
        }
        auto [it, added] = overflow_.try_emplace(text, static_cast<uint32_t>(owners_.size()));
        if (added) owners_.push_back(make(text, hash));
        return it->second;
    }
    // Room for `count` owners without growing; the memory is only touched
    // as owners arrive.
    void reserve(size_t count) {
        owners_.reserve(count);
        size_t slots = 64;
        while (slots < 2 * count) slots *= 2;
        if (slots > slot_count_) rehash(slots);
    }
    const Owner &operator[](uint32_t index) const { return owners_[index]; }
    size_t size() const { return owners_.size(); }

  private:
    // No sequence of more than a few dozen used slots comes by chance at
    // half load; only chosen names make one.
    static constexpr size_t kMaxProbe = 32;
    static constexpr uint32_t kEmpty = 0;
    struct Slot {
        uint32_t index;  // of the owner, plus one; kEmpty for none
        uint32_t hash;   // the owner's, so that probing reads no owner
    };

    void grow() { rehash(std::max<size_t>(64, slot_count_ * 2)); }
    void rehash(size_t count) {
        auto *slots = static_cast<Slot *>(zeroed_memory(count * sizeof(Slot)));
        if (slots_ != nullptr) release_zeroed(slots_, slot_count_ * sizeof(Slot));
        slots_ = slots;
        slot_count_ = count;
        overflow_.clear();
        for (uint32_t index = 0; index < owners_.size(); ++index) place(index);
    }

    void place(uint32_t index) {
        uint32_t hash = owners_[index].hash;
        size_t mask = slot_count_ - 1;
        size_t at = hash & mask;
        for (size_t probe = 0; probe < kMaxProbe; ++probe, at = (at + 1) & mask) {
            if (slots_[at].index == kEmpty) {
                slots_[at] = {index + 1, hash};
                return;
            }
        }
        overflow_.emplace(owners_[index].text, index);
    }

    Slot *slots_ = nullptr;
    size_t slot_count_ = 0;
    BigVector<Owner> owners_;
    std::map<std::string_view, uint32_t> overflow_;
};

// A record as the programs read it. The overlap sweep needs every record
// at once; nothing else about a line is kept.
struct Record {
    uint64_t start;
    uint64_t count;
    uint32_t line;
    uint32_t owner;
    uint32_t ordinal;   // place among the records in file order
    uint32_t conflict;  // 1 + the place of the record it duplicates or overlaps; 0 for none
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

// Calls visit(number, line) for each line in file order. During the call
// the line ends in a NUL in place of its newline, for the record parser;
// the newline is back afterwards, so that the text can be read again.
template <typename Visit>
void for_each_line(std::span<char> text, Visit visit) {
    char *begin = text.data(), *end = text.data() + text.size();
    uint64_t number = 0;
    while (begin < end) {
        char *newline = static_cast<char *>(std::memchr(begin, '\n', end - begin));
        char *line_end = newline != nullptr ? newline : end;
        *line_end = '\0';
        visit(++number, std::string_view(begin, static_cast<size_t>(line_end - begin)));
        if (newline != nullptr) *newline = '\n';
        begin = line_end + 1;
    }
}

// The record the programs make of a line, or null for a line they skip:
// the engine keeps a line holding a NUL unparsed (a reader stopping at the
// NUL would see another record than the one written), and NIS lines too.
const subid_record *record_of(std::string_view line) {
    if (std::memchr(line.data(), '\0', line.size()) != nullptr) return nullptr;
    if (!line.empty() && (line.front() == '+' || line.front() == '-')) return nullptr;
    return static_cast<const subid_record *>(subid_record_parse(line.data()));
}

// Two passes over the text: the first gathers the records, which the
// overlap sweep needs all at once; the second reports every line's
// problems as it reaches the line. An overlap can be reported on a line
// above the range it overlaps, so it is only known after the first pass.
class Checker {
  public:
    Checker(id_kind kind, std::span<const uint64_t> android_users, int &error,
            const FindingSink &sink)
        : accounts_(kind, android_users, error), sink_(sink) {}

    void collect(std::span<char> text);
    void find_conflicts();
    void report(std::span<char> text);
    uint64_t reported() const { return reported_; }

  private:
    uint64_t identity(const Record &record) const { return owners_[record.owner].identity; }
    uint32_t place(const Record &record) const {
        return static_cast<uint32_t>(&record - records_.data());
    }

    void add(uint64_t line, std::string_view owner, std::string_view problem, std::string message,
             const Record *record = nullptr, uint64_t other_line = 0) {
        Finding finding;
        finding.line = line;
        finding.owner = owner;
        if (record != nullptr) {
            finding.range = true;
            finding.start = record->start;
            finding.count = record->count;
        }
        finding.problem = problem;
        finding.message = std::move(message);
        finding.other_line = other_line;
        ++reported_;
        sink_(finding);
    }

    void add(const Record &record, std::string_view problem, std::string message,
             uint64_t other_line = 0) {
        add(record.line, owners_[record.owner].text, problem, std::move(message), &record,
            other_line);
    }

    uint32_t owner_index(std::string_view text);
    OwnerVerdict judge_owner(std::string_view text) const;
    void report_skipped(uint64_t number, std::string_view line);
    void explain_skipped(uint64_t number, std::string_view line);
    void report_record(std::string_view line, const Record &record);
    void check_number(const Record &record, const char *field, std::string_view text,
                      uint64_t value);
    void report_owner(const Record &record);
    void check_range(const Record &record);
    std::string reached_text(const Reached &reached, std::string_view kind) const;
    void report_conflict(const Record &record);

    Accounts accounts_;
    const FindingSink &sink_;
    OwnerTable owners_;
    uint32_t last_owner_ = UINT32_MAX;  // lines of one owner often follow each other
    BigVector<Record> records_;         // in file order, then sorted by the sweep
    BigVector<uint32_t> sorted_at_;     // by ordinal: the record's place after the sort
    uint64_t reported_ = 0;
};

void Checker::collect(std::span<char> text) {
    // Sized once: growing tables of a million records copies them and
    // touches twice the memory. Only what is used is touched, and a record
    // takes at least 6 bytes ("a:0:1" and a newline), so a file of junk
    // sets little aside.
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    size_t most = std::min(lines, (text.size() + 1) / 6);
    records_.reserve(most);
    owners_.reserve(most);
    for_each_line(text, [this](uint64_t number, std::string_view line) {
        const subid_record *parsed = record_of(line);
        if (parsed == nullptr) return;
        uint32_t owner = owner_index(std::string_view(line.data(), line.find(':')));
        auto ordinal = static_cast<uint32_t>(records_.size());
        records_.push_back(
            {parsed->start, parsed->count, static_cast<uint32_t>(number), owner, ordinal, 0});
    });
}

// Owners are judged once per distinct text: a file names few owners many
// times, or a million owners once each.
uint32_t Checker::owner_index(std::string_view text) {
    if (last_owner_ != UINT32_MAX && owners_[last_owner_].text == text) return last_owner_;
    last_owner_ = owners_.find_or_add(text, [this](std::string_view text, uint32_t hash) {
        OwnerVerdict verdict = judge_owner(text);
        // An owner that is no account is only ever the same as itself.
        uint64_t identity = verdict.uid.value_or((uint64_t{1} << 32) + owners_.size());
        return Owner{text, identity, hash, verdict.numeric || !verdict.uid || verdict.unseen};
    });
    return last_owner_;
}

OwnerVerdict Checker::judge_owner(std::string_view text) const {
    OwnerVerdict verdict;
    if (all_digits(text)) {
        // The programs take such an owner for a UID where they match by
        // UID, and for a name where they match by name.
        verdict.numeric = true;
        unsigned long uid = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
        if (ec != std::errc()) return verdict;
        verdict.account = accounts_.user_name_of(uid);
        if (uid < platform::kNoId) verdict.uid = uid;
    } else {
        // A UID needs no lookup to be used; a name does.
        std::string name(text);
        verdict.uid = accounts_.uid_of(name);
        verdict.unseen = accounts_.unseen_by_device(name);
    }
    return verdict;
}

// Sorted once by start, the ranges are swept keeping the one that reaches
// furthest: each range that begins before that one ends overlaps it. Every
// line is reported once, against that range, so a range spanning a million
// others yields a million lines and not the million squared pairs. Of
// ranges that reach equally far, the first in this order stays.
void Checker::find_conflicts() {
    std::sort(records_.begin(), records_.end(), [this](const Record &a, const Record &b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.count != b.count) return a.count < b.count;
        return std::pair(identity(a), a.line) < std::pair(identity(b), b.line);
    });
    const Record *reach = nullptr;  // reaches furthest so far
    const Record *run = nullptr;    // first of a run of one owner's identical ranges
    for (Record &record : records_) {
        if (record.count == 0) continue;
        if (run != nullptr && run->start == record.start && run->count == record.count &&
            identity(*run) == identity(record)) {
            record.conflict = place(*run) + 1;
            continue;
        }
        run = &record;
        if (reach != nullptr && record.start <= last_id(reach->start, reach->count))
            record.conflict = place(*reach) + 1;
        if (reach == nullptr ||
            last_id(record.start, record.count) > last_id(reach->start, reach->count))
            reach = &record;
    }
    // The records stay sorted: putting them back in file order chased a
    // cache miss per record.
    sorted_at_.resize(records_.size());
    for (const Record &record : records_) sorted_at_[record.ordinal] = place(record);
}

void Checker::report(std::span<char> text) {
    constexpr size_t kAhead = 16;
    size_t next = 0;  // the next record in file order
    uint64_t lines = 0;
    for_each_line(text, [&](uint64_t number, std::string_view line) {
        lines = number;
        if (next < records_.size() && records_[sorted_at_[next]].line == number) {
            // Shuffled records lie anywhere in the sorted table: fetched
            // ahead, they do not stall each line.
            if (next + kAhead < records_.size())
                __builtin_prefetch(&records_[sorted_at_[next + kAhead]]);
            report_record(line, records_[sorted_at_[next++]]);
        } else
            report_skipped(number, line);
    });
    // After the last line's own problems: it is about the file.
    if (!text.empty() && text.back() != '\n')
        add(lines, {}, "no-newline",
            "the file does not end in a newline; some readers drop its last line");
}

void Checker::report_skipped(uint64_t number, std::string_view line) {
    std::string_view head = line.substr(0, line.find(':'));
    if (std::memchr(line.data(), '\0', line.size()) != nullptr)
        add(number, head.substr(0, head.find('\0')), "nul",
            "the line holds a NUL byte; the programs skip it");
    else if (!line.empty() && (line.front() == '+' || line.front() == '-'))
        add(number, head, "nis",
            std::string("the line begins with '") + line.front() +
                "', so the programs take it for a NIS line and skip it");
    else if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos)
        add(number, {}, "blank", "blank line; the programs skip it");
    else
        explain_skipped(number, line);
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

// Whatever is wrong with a record, readers of the output get its range.
void Checker::report_record(std::string_view line, const Record &record) {
    Fields f = split_fields(line);
    if (f.owner.front() == '#')
        add(record, "comment",
            "comment line, but the programs read it as a range of owner " + quoted(f.owner));
    if (!f.rest.empty())
        add(record, "extra-field",
            "the programs ignore the text after the count (" + quoted(f.rest) + ")");
    check_number(record, "start", f.start, record.start);
    check_number(record, "count", f.count, record.count);
    report_owner(record);
    check_range(record);
    report_conflict(record);
}

void Checker::check_number(const Record &record, const char *field, std::string_view text,
                           uint64_t value) {
    if (plain_decimal(text)) return;
    add(record, "number-form",
        std::string(field) + " " + quoted(text) + " is read as " + std::to_string(value) +
            base_name(text));
}

// Judged again for each line it is reported on, rather than kept: the
// messages of a million unknown owners would outweigh the file.
void Checker::report_owner(const Record &record) {
    const Owner &owner = owners_[record.owner];
    if (!owner.problems) return;
    OwnerVerdict verdict = judge_owner(owner.text);
    std::string text(owner.text);
    if (verdict.numeric) {
        add(record, "numeric-owner",
            "the owner is a UID; subid-list and other readers that match owners by name do "
            "not find this range" +
                (verdict.account ? " (UID " + text + " is " + *verdict.account + ")"
                                 : std::string()));
        if (!verdict.account) add(record, "unknown-owner", "no account has UID " + text);
    } else if (!verdict.uid) {
        add(record, "unknown-owner", "no account has this name");
    } else if (verdict.unseen) {
        // The whole file first: a prefix is no help while the device
        // ignores the file.
        if (!verdict.unseen->ignored_file.empty())
            add(record, "device-no-newline",
                "the device ignores " + std::string(verdict.unseen->ignored_file) +
                    ": it does not end in a newline");
        if (verdict.unseen->unprefixed)
            add(record, "device-unprefixed",
                "the device's own lookups do not see this account: names in " +
                    std::string(device_path(TARVIK_PATH_PASSWD)) + " need the prefix " +
                    std::string(kSystemPrefix));
    }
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
    last = std::min(last, kLastId);
    const std::string range = "range " + range_text(record.start, record.count);
    if (auto covered = accounts_.accounts_within(record.start, last))
        add(record, "covers-account",
            range + " covers " + reached_text(*covered, accounts_.groups() ? "group" : "account"));
    // One finding however many users the range reaches: a device may have
    // tens of thousands.
    if (auto reached = accounts_.android_users_within(record.start, last)) {
        std::string users = reached->users == 1
                                ? "Android user " + std::to_string(reached->first)
                                : std::to_string(reached->users) + " Android users, " +
                                      std::to_string(reached->first) + " to " +
                                      std::to_string(reached->last);
        add(record, "android-user",
            range + " reaches into the IDs of " + users + ": " + reached_text(reached->ids, "") +
                (reached->users == 1 ? " of that user" : " of those users"));
    }
}

// "the UID of alice (5000) and 2 other account UIDs"; with groups "the GID
// of group staff (6000) ...". kind qualifies the others ("account",
// "group", or nothing).
std::string Checker::reached_text(const Reached &reached, std::string_view kind) const {
    const char *id = accounts_.groups() ? "GID" : "UID";
    std::string text = std::string("the ") + id + " of " + (accounts_.groups() ? "group " : "") +
                       reached.lowest.name + " (" + std::to_string(reached.lowest.id) + ")";
    if (reached.count > 1) {
        ((text += " and ") += std::to_string(reached.count - 1)) += " other ";
        if (!kind.empty()) (text += kind) += ' ';
        (text += id) += reached.count > 2 ? "s" : "";
    }
    return text;
}

// The sweep left the record it conflicts with; identical ranges of one
// account are a duplicate, since the sort keeps them side by side.
void Checker::report_conflict(const Record &record) {
    if (record.conflict == 0) return;
    const Record &other = records_[record.conflict - 1];
    bool same = identity(other) == identity(record);
    if (same && other.start == record.start && other.count == record.count) {
        add(record, "duplicate", "same range as line " + std::to_string(other.line), other.line);
        return;
    }
    add(record, same ? "owner-overlap" : "overlap",
        "range " + range_text(record.start, record.count) + " overlaps line " +
            std::to_string(other.line) + " (" + std::string(owners_[other.owner].text) + " " +
            range_text(other.start, other.count) + ")" + (same ? " of the same account" : ""),
        other.line);
}

}  // namespace

CheckResult check_subid_text(std::span<char> text, id_kind kind, const FindingSink &report,
                             std::span<const uint64_t> android_users) {
    CheckResult result;
    Checker checker(kind, android_users, result.account_error, report);
    if (result.account_error != 0) return result;
    checker.collect(text);
    checker.find_conflicts();
    checker.report(text);
    result.findings = checker.reported();
    return result;
}

}  // namespace tarvik::subid
