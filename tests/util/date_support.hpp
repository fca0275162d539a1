#pragma once
// Time zone and instant helpers for the date tests.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tarvik::test {

// Sets TZ for the lifetime of the object and restores the old value.
class ZoneScope {
  public:
    explicit ZoneScope(const char *zone) {
        if (const char *old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneScope(const ZoneScope &) = delete;
    ZoneScope &operator=(const ZoneScope &) = delete;

  private:
    std::optional<std::string> old_;
};

inline struct tm broken(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return t;
}

inline time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm t = broken(year, month, day, hour, minute, second);
    return timegm(&t);
}

// In the zone TZ names at the time of the call.
inline time_t local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm t = broken(year, month, day, hour, minute, second);
    return mktime(&t);
}

}  // namespace tarvik::test
