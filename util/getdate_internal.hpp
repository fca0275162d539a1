#pragma once
// State shared by the three pieces of the date parser: the lexer reads the
// text, the grammar's actions record what it said in the fields, and
// get_date turns the fields into an instant.
#include <cstdint>

namespace tarvik::date {

enum Meridian : int32_t { kAm = 0, kPm = 1, kClock24 = 2 };

struct Fields {
    int32_t year, month, day;
    int32_t hour, minutes, seconds;
    int32_t meridian;
    int32_t timezone;  // minutes west of UTC
    int32_t day_ordinal, day_number;
    int32_t rel_years, rel_months, rel_days, rel_hours, rel_minutes, rel_seconds;
    int32_t have_time, have_zone, have_date, have_day, have_rel;
    // A number in the text or a sum of its parts left the 32-bit range, or
    // a zone offset's minutes left the clock: the text then denotes
    // nothing, whatever the grammar accepted.
    bool out_of_range;
};

extern Fields fields;
// The lexer's position in the text get_date was last given.
extern const char *input;

// Arithmetic on fields is done in 64 bits and narrowed back; a result that
// does not fit marks the parse as out of range (and reads as 0) rather than
// wrapping.
inline int32_t narrow(int64_t value) {
    if (value < INT32_MIN || value > INT32_MAX) {
        fields.out_of_range = true;
        return 0;
    }
    return static_cast<int32_t>(value);
}
inline int32_t sum(int32_t a, int64_t b) {
    return narrow(int64_t{a} + b);
}
inline int32_t product(int32_t a, int32_t b) {
    return narrow(int64_t{a} * b);
}
inline int32_t negated(int32_t a) {
    return narrow(-int64_t{a});
}

// Actions too long to write inline in the grammar.
void set_numeric_zone(int32_t hhmm_east);
void take_bare_number(int32_t n);
void negate_relative();

}  // namespace tarvik::date

// The lexer and error hook the generated parser calls.
int gd_lex();
void gd_error(const char *message);
