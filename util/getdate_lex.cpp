// The date lexer: numbers, words looked up in fixed keyword tables,
// comments in parentheses, and single characters for the grammar.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "tarvik/util.h"
#include "util/getdate_internal.hpp"
#include "util/getdate_parser.hpp"

namespace tarvik::date {

const char *input = "";

namespace {

struct Keyword {
    std::string_view name;
    int token;
    int32_t value;
};

// Each table is searched in its order; the first match wins.
constexpr Keyword kMonthsAndDays[] = {
    {"january", MONTH_NAME, 1},   {"february", MONTH_NAME, 2}, {"march", MONTH_NAME, 3},
    {"april", MONTH_NAME, 4},     {"may", MONTH_NAME, 5},      {"june", MONTH_NAME, 6},
    {"july", MONTH_NAME, 7},      {"august", MONTH_NAME, 8},   {"september", MONTH_NAME, 9},
    {"sept", MONTH_NAME, 9},      {"october", MONTH_NAME, 10}, {"november", MONTH_NAME, 11},
    {"december", MONTH_NAME, 12}, {"sunday", DAY_NAME, 0},     {"monday", DAY_NAME, 1},
    {"tuesday", DAY_NAME, 2},     {"tues", DAY_NAME, 2},       {"wednesday", DAY_NAME, 3},
    {"wednes", DAY_NAME, 3},      {"thursday", DAY_NAME, 4},   {"thur", DAY_NAME, 4},
    {"thurs", DAY_NAME, 4},       {"friday", DAY_NAME, 5},     {"saturday", DAY_NAME, 6},
};

// Offsets in minutes west of UTC; a summer-time zone carries its standard
// offset and the grammar takes the hour off.
constexpr Keyword kZones[] = {
    {"gmt", ZONE, 0},         {"ut", ZONE, 0},          {"utc", ZONE, 0},
    {"wet", ZONE, 0},         {"bst", DST_ZONE, 0},     {"wat", ZONE, 60},
    {"at", ZONE, 120},        {"ast", ZONE, 240},       {"adt", DST_ZONE, 240},
    {"est", ZONE, 300},       {"edt", DST_ZONE, 300},   {"cst", ZONE, 360},
    {"cdt", DST_ZONE, 360},   {"mst", ZONE, 420},       {"mdt", DST_ZONE, 420},
    {"pst", ZONE, 480},       {"pdt", DST_ZONE, 480},   {"yst", ZONE, 540},
    {"ydt", DST_ZONE, 540},   {"hst", ZONE, 600},       {"hdt", DST_ZONE, 600},
    {"cat", ZONE, 600},       {"ahst", ZONE, 600},      {"nt", ZONE, 660},
    {"idlw", ZONE, 720},      {"cet", ZONE, -60},       {"met", ZONE, -60},
    {"mewt", ZONE, -60},      {"mest", DST_ZONE, -60},  {"mesz", DST_ZONE, -60},
    {"swt", ZONE, -60},       {"sst", DST_ZONE, -60},   {"fwt", ZONE, -60},
    {"fst", DST_ZONE, -60},   {"eet", ZONE, -120},      {"bt", ZONE, -180},
    {"zp4", ZONE, -240},      {"zp5", ZONE, -300},      {"zp6", ZONE, -360},
    {"wast", ZONE, -420},     {"wadt", DST_ZONE, -420}, {"cct", ZONE, -480},
    {"jst", ZONE, -540},      {"east", ZONE, -600},     {"eadt", DST_ZONE, -600},
    {"gst", ZONE, -600},      {"nzt", ZONE, -720},      {"nzst", ZONE, -720},
    {"nzdt", DST_ZONE, -720}, {"idle", ZONE, -720},
};

constexpr Keyword kUnits[] = {
    {"year", YEAR_UNIT, 1},     {"month", MONTH_UNIT, 1}, {"fortnight", DAY_UNIT, 14},
    {"week", DAY_UNIT, 7},      {"day", DAY_UNIT, 1},     {"hour", HOUR_UNIT, 1},
    {"minute", MINUTE_UNIT, 1}, {"min", MINUTE_UNIT, 1},  {"second", SEC_UNIT, 1},
    {"sec", SEC_UNIT, 1},
};

// "second" is the unit, so no ordinal word stands for 2; "next" does.
constexpr Keyword kRelativeWords[] = {
    {"tomorrow", MINUTE_UNIT, 1440},
    {"yesterday", MINUTE_UNIT, -1440},
    {"today", MINUTE_UNIT, 0},
    {"now", MINUTE_UNIT, 0},
    {"last", UNSIGNED_NUMBER, -1},
    {"this", MINUTE_UNIT, 0},
    {"next", UNSIGNED_NUMBER, 2},
    {"first", UNSIGNED_NUMBER, 1},
    {"third", UNSIGNED_NUMBER, 3},
    {"fourth", UNSIGNED_NUMBER, 4},
    {"fifth", UNSIGNED_NUMBER, 5},
    {"sixth", UNSIGNED_NUMBER, 6},
    {"seventh", UNSIGNED_NUMBER, 7},
    {"eighth", UNSIGNED_NUMBER, 8},
    {"ninth", UNSIGNED_NUMBER, 9},
    {"tenth", UNSIGNED_NUMBER, 10},
    {"eleventh", UNSIGNED_NUMBER, 11},
    {"twelfth", UNSIGNED_NUMBER, 12},
    {"ago", AGO, 1},
};

// Words longer than this are read whole but looked up by their start.
constexpr size_t kWordKept = 19;

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

template <size_t N>
const Keyword *find_exact(const Keyword (&table)[N], std::string_view word) {
    for (const Keyword &k : table) {
        if (k.name == word) return &k;
    }
    return nullptr;
}

int emit(int token, int32_t value) {
    gd_lval = value;
    return token;
}

int emit(const Keyword &k) {
    return emit(k.token, k.value);
}

// Military single-letter zones; "j" (local time) is none.
std::optional<int32_t> letter_zone(char c) {
    if (c >= 'a' && c <= 'i') return 60 * (c - 'a' + 1);
    if (c >= 'k' && c <= 'm') return 60 * (c - 'k' + 10);
    if (c >= 'n' && c <= 'y') return -60 * (c - 'n' + 1);
    if (c == 'z') return 0;
    return std::nullopt;
}

// A three-letter word (or four with a final dot) stands for every month or
// day name it begins.
const Keyword *find_month_or_day(std::string_view word, bool abbreviated) {
    for (const Keyword &k : kMonthsAndDays) {
        if (abbreviated ? k.name.substr(0, 3) == word : k.name == word) return &k;
    }
    return nullptr;
}

const Keyword *find_unit(std::string_view word) {
    if (const Keyword *k = find_exact(kUnits, word)) return k;
    if (!word.empty() && word.back() == 's')
        return find_exact(kUnits, word.substr(0, word.size() - 1));
    return nullptr;
}

int lookup_word(char *buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[i])));
    }
    std::string_view word(buffer, length);
    if (word == "am" || word == "a.m.") return emit(MERIDIAN, kAm);
    if (word == "pm" || word == "p.m.") return emit(MERIDIAN, kPm);

    bool abbreviated = word.size() == 3;
    if (word.size() == 4 && word[3] == '.') {
        word.remove_suffix(1);  // "est." is "est" from here on
        abbreviated = true;
    }
    if (const Keyword *k = find_month_or_day(word, abbreviated)) return emit(*k);
    if (const Keyword *k = find_exact(kZones, word)) return emit(*k);
    if (word == "dst") return emit(DST, 0);
    if (const Keyword *k = find_unit(word)) return emit(*k);
    if (const Keyword *k = find_exact(kRelativeWords, word)) return emit(*k);
    if (word.size() == 1) {
        if (std::optional<int32_t> zone = letter_zone(word[0])) return emit(ZONE, *zone);
    }
    // "e.s.t." is the zone "est".
    char undotted[kWordKept];
    size_t n = 0;
    for (char c : word) {
        if (c != '.') undotted[n++] = c;
    }
    if (n != word.size()) {
        if (const Keyword *k = find_exact(kZones, std::string_view(undotted, n))) return emit(*k);
    }
    return emit(WORD, 0);
}

int scan_word(const char *&p) {
    char buffer[kWordKept];
    size_t length = 0;
    for (; std::isalpha(static_cast<unsigned char>(*p)) || *p == '.'; ++p) {
        if (length < kWordKept) buffer[length++] = *p;
    }
    return lookup_word(buffer, length);
}

// Digits are gathered in 64 bits and stop growing once past the 32-bit
// range, which marks the text as out of range instead of wrapping.
int scan_number(const char *&p, char sign) {
    constexpr int64_t kBeyond = int64_t{1} << 32;
    int64_t value = 0;
    for (; is_digit(static_cast<unsigned char>(*p)); ++p) {
        if (value < kBeyond) value = value * 10 + (*p - '0');
    }
    if (sign == '-') value = -value;
    return emit(sign != '\0' ? SIGNED_NUMBER : UNSIGNED_NUMBER, narrow(value));
}

// Skips a parenthesised comment, nested ones included. False when the
// text ends inside it.
bool skip_comment(const char *&p) {
    int depth = 0;
    do {
        if (*p == '\0') return false;
        if (*p == '(') ++depth;
        if (*p == ')') --depth;
        ++p;
    } while (depth > 0);
    return true;
}

}  // namespace
}  // namespace tarvik::date

int gd_lex() {
    using namespace tarvik::date;
    const char *&p = input;
    for (;;) {
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (is_digit(c) || c == '+' || c == '-') {
            char sign = '\0';
            if (!is_digit(c)) {
                sign = static_cast<char>(c);
                ++p;
                if (!is_digit(static_cast<unsigned char>(*p))) continue;  // a lone sign is ignored
            }
            return scan_number(p, sign);
        }
        if (std::isalpha(c)) return scan_word(p);
        if (c == '(') {
            if (!skip_comment(p)) return 0;
            continue;
        }
        if (c != '\0') ++p;
        // As unsigned: a byte of 128 or more read as negative would be the
        // parser's end of input and let the text after it through.
        return emit(c, 0);
    }
}
