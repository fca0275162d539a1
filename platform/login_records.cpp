// The host's login-record database, as the device has it: none, unless a
// test supplies one.
#include "platform/login_records.h"

#include <cstddef>

// The device's record, which the files of login records hold: the C
// library's there, our own elsewhere; both must have this layout.
static_assert(sizeof(tarvik_utmp) == 400);
static_assert(offsetof(tarvik_utmp, ut_type) == 0);
static_assert(offsetof(tarvik_utmp, ut_pid) == 4);
static_assert(offsetof(tarvik_utmp, ut_line) == 8);
static_assert(offsetof(tarvik_utmp, ut_id) == 40);
static_assert(offsetof(tarvik_utmp, ut_user) == 44);
static_assert(offsetof(tarvik_utmp, ut_host) == 76);
static_assert(offsetof(tarvik_utmp, ut_exit) == 332);
static_assert(sizeof(tarvik_utmp::ut_exit) == 4);
static_assert(offsetof(tarvik_utmp, ut_session) == 336);
static_assert(sizeof(tarvik_utmp::ut_session) == 8);
static_assert(offsetof(tarvik_utmp, ut_tv) == 344);
static_assert(sizeof(tarvik_utmp::ut_tv.tv_sec) == 8 && sizeof(tarvik_utmp::ut_tv.tv_usec) == 8);
static_assert(offsetof(tarvik_utmp, ut_addr_v6) == 360);
static_assert(offsetof(tarvik_utmp, unused) == 376);

#if !defined(__ANDROID__)

#include <optional>
#include <vector>

#include "platform/login_records.hpp"

namespace {
std::optional<std::vector<tarvik_utmp>> g_database;
size_t g_next = 0;
tarvik_utmp g_current;
}  // namespace

namespace tarvik::platform {
void set_login_records(const std::vector<tarvik_utmp> &records) {
    g_database = records;
    g_next = 0;
}

void clear_login_records() {
    g_database.reset();
    g_next = 0;
}
}  // namespace tarvik::platform

extern "C" {

void tarvik_setutent(void) {
    g_next = 0;
}

tarvik_utmp *tarvik_getutent(void) {
    if (!g_database || g_next >= g_database->size()) return nullptr;
    g_current = (*g_database)[g_next++];
    return &g_current;
}

tarvik_utmp *tarvik_pututline(const tarvik_utmp *record) {
    if (!g_database) return nullptr;
    g_database->push_back(*record);
    g_current = *record;
    return &g_current;
}

void tarvik_endutent(void) {
    g_next = 0;
}

}  // extern "C"

#endif
