// get_date: the instant a date text denotes. The grammar records the fields
// the text gave; here they become a local broken-down time for mktime, and
// the weekday and zone corrections follow.
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>

#include "tarvik/util.h"
#include "util/getdate_internal.hpp"

namespace tarvik::date {

Fields fields;

void set_numeric_zone(int32_t hhmm_east) {
    const int64_t magnitude = hhmm_east < 0 ? -int64_t{hhmm_east} : int64_t{hhmm_east};
    // +0199 is no offset: read on, it would be +0239, a different zone.
    if (magnitude % 100 >= 60) fields.out_of_range = true;
    const int64_t minutes = magnitude % 100 + magnitude / 100 * 60;
    fields.timezone = narrow(hhmm_east < 0 ? minutes : -minutes);
}

// A lone number is a year once a time and a date were seen, a yyyymmdd
// date when it is large, and an hhmm time otherwise.
void take_bare_number(int32_t n) {
    Fields &f = fields;
    if (f.have_time != 0 && f.have_date != 0 && f.have_rel == 0) {
        f.year = n;
    } else if (n > 10000) {
        f.have_date = sum(f.have_date, 1);
        f.day = n % 100;
        f.month = n / 100 % 100;
        f.year = n / 10000;
    } else {
        f.have_time = sum(f.have_time, 1);
        f.hour = n < 100 ? n : n / 100;
        f.minutes = n < 100 ? 0 : n % 100;
        f.seconds = 0;
        f.meridian = kClock24;
    }
}

void negate_relative() {
    Fields &f = fields;
    for (int32_t *rel :
         {&f.rel_years, &f.rel_months, &f.rel_days, &f.rel_hours, &f.rel_minutes, &f.rel_seconds}) {
        *rel = negated(*rel);
    }
}

}  // namespace tarvik::date

namespace {

using tarvik::date::fields;
using tarvik::date::Fields;

// Adds to a broken-down time field; false when the result is no int.
bool add_to(int &field, int64_t delta) {
    const int64_t result = int64_t{field} + delta;
    if (result < INT_MIN || result > INT_MAX) return false;
    field = static_cast<int>(result);
    return true;
}

// Two-digit years: 69-99 are the 1900s, the rest the 2000s.
int64_t full_year(int32_t parsed) {
    const int64_t year = parsed < 0 ? -int64_t{parsed} : int64_t{parsed};
    if (year < 69) return 2000 + year;
    if (year < 100) return 1900 + year;
    return year;
}

std::optional<int> clock_hour(int32_t hour, int32_t meridian) {
    switch (meridian) {
        case tarvik::date::kClock24:
            if (hour >= 0 && hour <= 23) return hour;
            break;
        case tarvik::date::kAm:
            if (hour >= 1 && hour <= 12) return hour % 12;
            break;
        case tarvik::date::kPm:
            if (hour >= 1 && hour <= 12) return hour % 12 + 12;
            break;
    }
    return std::nullopt;
}

bool is_leap(int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// mktime would roll 2024-02-30 into March; for an expiry date that is a
// silently wrong day, so fields off the calendar are refused instead.
bool on_calendar(int64_t year, int32_t month, int32_t day) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    return day <= kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
}

bool on_clock(const Fields &f) {
    return f.minutes >= 0 && f.minutes <= 59 && f.seconds >= 0 && f.seconds <= 59;
}

bool start_from(time_t now) {
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return false;
    Fields &f = fields;
    f.out_of_range = false;
    f.year = tarvik::date::sum(local.tm_year, 1900);
    f.month = local.tm_mon + 1;
    f.day = local.tm_mday;
    f.hour = local.tm_hour;
    f.minutes = local.tm_min;
    f.seconds = local.tm_sec;
    f.meridian = tarvik::date::kClock24;
    f.rel_years = f.rel_months = f.rel_days = 0;
    f.rel_hours = f.rel_minutes = f.rel_seconds = 0;
    f.have_time = f.have_zone = f.have_date = f.have_day = f.have_rel = 0;
    return !f.out_of_range;
}

bool parsed_once() {
    const Fields &f = fields;
    return gd_parse() == 0 && !f.out_of_range && f.have_time <= 1 && f.have_zone <= 1 &&
           f.have_date <= 1 && f.have_day <= 1;
}

// The fields as a local broken-down time, relative items added.
bool broken_down(struct tm &t) {
    const Fields &f = fields;
    const int64_t year = full_year(f.year);
    if (f.have_date != 0 && !on_calendar(year, f.month, f.day)) return false;
    t = {};
    if (!add_to(t.tm_year, year - 1900 + f.rel_years)) return false;
    if (!add_to(t.tm_mon, int64_t{f.month} - 1 + f.rel_months)) return false;
    if (!add_to(t.tm_mday, int64_t{f.day} + f.rel_days)) return false;
    if (f.have_time != 0 || (f.have_rel != 0 && f.have_date == 0 && f.have_day == 0)) {
        const std::optional<int> hour = clock_hour(f.hour, f.meridian);
        if (!hour || (f.have_time != 0 && !on_clock(f))) return false;
        t.tm_hour = *hour;
        t.tm_min = f.minutes;
        t.tm_sec = f.seconds;
    }
    t.tm_isdst = -1;
    return add_to(t.tm_hour, f.rel_hours) && add_to(t.tm_min, f.rel_minutes) &&
           add_to(t.tm_sec, f.rel_seconds);
}

// A time near the ends of time_t may fail locally yet exist in the text's
// own zone: move it a day towards the middle and carry the day in the zone.
time_t make_time(struct tm &t) {
    const struct tm copy = t;
    time_t start = mktime(&t);
    if (start != -1 || fields.have_zone == 0) return start;
    t = copy;
    const bool early = t.tm_year <= 70;
    if (!add_to(t.tm_mday, early ? 1 : -1)) return -1;
    fields.timezone = tarvik::date::sum(fields.timezone, early ? -1440 : 1440);
    if (fields.out_of_range) return -1;
    return mktime(&t);
}

// Moves to the weekday asked for: the coming one for an ordinal of 1, a
// week later for each step above, back from the coming one below 1.
time_t to_weekday(struct tm &t) {
    const Fields &f = fields;
    const int64_t weeks = f.day_ordinal > 0 ? int64_t{f.day_ordinal} - 1 : f.day_ordinal;
    if (!add_to(t.tm_mday, (f.day_number - t.tm_wday + 7) % 7 + 7 * weeks)) return -1;
    // mktime filled in the summer-time flag of the old day; kept, it would
    // shift a day across a transition by an hour.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Seconds from b to a, for broken-down times at most a few days apart.
int64_t difference(const struct tm &a, const struct tm &b) {
    const int64_t ya = int64_t{a.tm_year} + 1899;
    const int64_t yb = int64_t{b.tm_year} + 1899;
    const int64_t days = (a.tm_yday - b.tm_yday) + ((ya >> 2) - (yb >> 2)) - (ya / 100 - yb / 100) +
                         ((ya / 100 >> 2) - (yb / 100 >> 2)) + (ya - yb) * 365;
    return 60 * (60 * (24 * days + (a.tm_hour - b.tm_hour)) + (a.tm_min - b.tm_min)) +
           (a.tm_sec - b.tm_sec);
}

// The fields were taken as local time; shift by the distance between the
// local zone and the one the text named.
time_t in_named_zone(time_t start) {
    struct tm local, utc;
    if (localtime_r(&start, &local) == nullptr || gmtime_r(&start, &utc) == nullptr) return -1;
    const int64_t delta = int64_t{fields.timezone} * 60 + difference(local, utc);
    time_t moved;
    if (__builtin_add_overflow(start, delta, &moved)) return -1;
    return moved;
}

}  // namespace

extern "C" time_t get_date(const char *text, const time_t *now) {
    if (text == nullptr) return -1;
    tarvik::date::input = text;
    if (!start_from(now != nullptr ? *now : time(nullptr)) || !parsed_once()) return -1;

    struct tm t;
    if (!broken_down(t)) return -1;
    time_t start = make_time(t);
    if (start == -1) return -1;
    if (fields.have_day != 0 && fields.have_date == 0) {
        start = to_weekday(t);
        if (start == -1) return -1;
    }
    return fields.have_zone != 0 ? in_named_zone(start) : start;
}
