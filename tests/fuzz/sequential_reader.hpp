#pragma once
// The checks that the fuzz targets of the sequential shadow and gshadow
// readers share. The target predicts, from the file, what each call of the
// reader's next function gives (none for a null result); then the walk
// must give exactly that and nothing after it, rewinding must start again,
// a lookup by name must find the name's first record before the first
// null result and leave the file closed, and reading the file and parsing
// a line must not disturb each other's record.
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"

namespace tarvik::fuzz {

template <typename Entry, typename Value>
struct SequentialReader {
    void (*rewind)();
    Entry *(*next)();
    void (*close)();
    Entry *(*find)(const char *name);
    Entry *(*parse)(const char *line);
    std::optional<Value> (*value_of)(const Entry *entry);  // none for null
};

namespace detail {

// The lookup is tried for the names of this many records at most.
inline constexpr std::size_t kNamesLookedUp = 8;

template <typename Value>
std::optional<Value> first_of(const std::vector<std::optional<Value>> &expected) {
    return expected.empty() ? std::nullopt : expected.front();
}

template <typename Value>
std::optional<Value> first_named(const std::vector<std::optional<Value>> &expected,
                                 const std::string &name) {
    for (const std::optional<Value> &record : expected) {
        if (!record) break;
        if (record->name == name) return record;
    }
    return std::nullopt;
}

template <typename Entry, typename Value>
void check_walk(const SequentialReader<Entry, Value> &reader,
                const std::vector<std::optional<Value>> &expected) {
    reader.rewind();
    for (const std::optional<Value> &record : expected)
        expect(reader.value_of(reader.next()) == record, "the reader gives another record");
    expect(reader.next() == nullptr, "the reader reads past the end");
    reader.rewind();
    expect(reader.value_of(reader.next()) == first_of(expected), "rewinding does not start again");
    reader.close();
}

template <typename Entry, typename Value>
void check_lookups(const SequentialReader<Entry, Value> &reader,
                   const std::vector<std::optional<Value>> &expected) {
    std::vector<std::string> names = {"name-of-no-record"};
    for (const std::optional<Value> &record : expected)
        if (record && names.size() <= kNamesLookedUp) names.push_back(record->name);
    for (const std::string &name : names) {
        expect(reader.value_of(reader.find(name.c_str())) == first_named(expected, name),
               "the lookup finds another record");
        expect(reader.value_of(reader.next()) == first_of(expected),
               "the lookup leaves the file open");
        reader.close();
    }
}

}  // namespace detail

// kept_line and other_line are lines that the parser accepts.
template <typename Entry, typename Value>
void check_sequential_reader(const SequentialReader<Entry, Value> &reader,
                             const std::vector<std::optional<Value>> &expected,
                             const char *kept_line, const char *other_line) {
    const Entry *kept = reader.parse(kept_line);
    const std::optional<Value> kept_value = reader.value_of(kept);
    detail::check_walk(reader, expected);
    detail::check_lookups(reader, expected);
    expect(reader.value_of(kept) == kept_value, "reading the file changes a parsed record");

    reader.rewind();
    const Entry *read = reader.next();
    const std::optional<Value> read_value = reader.value_of(read);
    reader.parse(other_line);
    expect(reader.value_of(read) == read_value, "parsing a line changes a record read");
    reader.close();
}

}  // namespace tarvik::fuzz
