// Actions that an account program registers while it changes several files,
// to be run if it stops half-way, and the ready-made ones that release a
// database lock or tell the administrator which change was not made.
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "tarvik/common.h"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "tarvik/shadow.h"
#include "util/check.hpp"

// Built by the caller and read by the reporting actions.
static_assert(sizeof(cleanup_info_mod) == 24);
static_assert(offsetof(cleanup_info_mod, audit_msg) == 0);
static_assert(offsetof(cleanup_info_mod, action) == 8);
static_assert(offsetof(cleanup_info_mod, name) == 16);

namespace {

// Used slots first, in registration order; the last slot always stays
// empty, as the end marker of the walks below. The assertions quote their
// conditions as written, so clang-format keeps off them.
cleanup_function cleanup_functions[CLEANUP_FUNCTIONS];
void *cleanup_args[CLEANUP_FUNCTIONS];
// A child made by fork inherits the registry but must not release the
// parent's locks or report the parent's failures.
pid_t cleanup_owner = 0;

void unlock_or_report(int (*unlock)(), const char *(*dbname)()) {
    if (unlock() != 0) return;
    fprintf(tarvik_logfd, tarvik_gettext("%s: failed to unlock %s\n"), Prog, dbname());
    tarvik_syslog(LOG_ERR, "failed to unlock %s", dbname());
}

const char *change_text(void *cleanup_info) {
    return static_cast<const cleanup_info_mod *>(cleanup_info)->action;
}

const char *name_text(void *name) {
    return static_cast<const char *>(name);
}

}  // namespace

extern "C" void add_cleanup(cleanup_function pcf, void *arg) {
    TARVIK_CHECK(NULL != pcf);
    // clang-format off
    TARVIK_CHECK(NULL == cleanup_functions[CLEANUP_FUNCTIONS-2]);
    // clang-format on
    if (cleanup_owner == 0) cleanup_owner = getpid();
    size_t i = 0;
    while (cleanup_functions[i] != nullptr) ++i;
    cleanup_functions[i] = pcf;
    cleanup_args[i] = arg;
}

extern "C" void del_cleanup(cleanup_function pcf) {
    size_t i = 0;
    while (i < CLEANUP_FUNCTIONS && cleanup_functions[i] != pcf) ++i;
    // clang-format off
    TARVIK_CHECK(i<CLEANUP_FUNCTIONS);
    // clang-format on
    // Close the gap, keeping the others in registration order.
    for (; i < CLEANUP_FUNCTIONS; ++i) {
        // clang-format off
        TARVIK_CHECK((i == (CLEANUP_FUNCTIONS -1)) || (cleanup_functions[i+1] != pcf));
        // clang-format on
        const bool last = i == CLEANUP_FUNCTIONS - 1;
        cleanup_functions[i] = last ? nullptr : cleanup_functions[i + 1];
        cleanup_args[i] = last ? nullptr : cleanup_args[i + 1];
        if (cleanup_functions[i] == nullptr) break;
    }
}

extern "C" void do_cleanups(void) {
    // clang-format off
    TARVIK_CHECK(NULL == cleanup_functions[CLEANUP_FUNCTIONS-1]);
    // clang-format on
    if (getpid() != cleanup_owner) return;
    for (size_t i = CLEANUP_FUNCTIONS; i-- > 0;) {
        if (cleanup_functions[i] != nullptr) cleanup_functions[i](cleanup_args[i]);
    }
}

extern "C" void cleanup_report_add_user(void *user_name) {
    tarvik_syslog(LOG_ERR, "failed to add user %s", name_text(user_name));
}

extern "C" void cleanup_report_add_user_passwd(void *user_name) {
    tarvik_syslog(LOG_ERR, "failed to add user %s to %s", name_text(user_name), pw_dbname());
}

extern "C" void cleanup_report_add_user_shadow(void *user_name) {
    tarvik_syslog(LOG_ERR, "failed to add user %s to %s", name_text(user_name), spw_dbname());
}

extern "C" void cleanup_report_mod_passwd(void *cleanup_info) {
    tarvik_syslog(LOG_ERR, "failed to change %s (%s)", pw_dbname(), change_text(cleanup_info));
}

extern "C" void cleanup_report_add_group(void *group_name) {
    tarvik_syslog(LOG_ERR, "failed to add group %s", name_text(group_name));
}

extern "C" void cleanup_report_del_group(void *group_name) {
    tarvik_syslog(LOG_ERR, "failed to remove group %s", name_text(group_name));
}

extern "C" void cleanup_report_add_group_group(void *group_name) {
    tarvik_syslog(LOG_ERR, "failed to add group %s to %s", name_text(group_name), gr_dbname());
}

extern "C" void cleanup_report_add_group_gshadow(void *group_name) {
    tarvik_syslog(LOG_ERR, "failed to add group %s to %s", name_text(group_name), sgr_dbname());
}

extern "C" void cleanup_report_del_group_group(void *group_name) {
    tarvik_syslog(LOG_ERR, "failed to remove group %s from %s", name_text(group_name), gr_dbname());
}

extern "C" void cleanup_report_del_group_gshadow(void *group_name) {
    tarvik_syslog(LOG_ERR, "failed to remove group %s from %s", name_text(group_name),
                  sgr_dbname());
}

extern "C" void cleanup_report_mod_group(void *cleanup_info) {
    tarvik_syslog(LOG_ERR, "failed to change %s (%s)", gr_dbname(), change_text(cleanup_info));
}

extern "C" void cleanup_report_mod_gshadow(void *cleanup_info) {
    tarvik_syslog(LOG_ERR, "failed to change %s (%s)", sgr_dbname(), change_text(cleanup_info));
}

extern "C" void cleanup_unlock_passwd(void *) {
    unlock_or_report(pw_unlock, pw_dbname);
}

extern "C" void cleanup_unlock_shadow(void *) {
    unlock_or_report(spw_unlock, spw_dbname);
}

extern "C" void cleanup_unlock_group(void *) {
    unlock_or_report(gr_unlock, gr_dbname);
}

extern "C" void cleanup_unlock_gshadow(void *) {
    unlock_or_report(sgr_unlock, sgr_dbname);
}
