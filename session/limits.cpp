// The site's per-user restrictions, applied when a session starts: resource
// limits, priority, file-creation mask and the number of simultaneous
// logins, from the limits file and from the account's gecos field.

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/accounts.h"
#include "platform/login_records.h"
#include "session/limits_line.hpp"
#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tarvik/shadow.h"
#include "tarvik/subid.h"
#include "tarvik/util.h"

namespace {

using tarvik::session::LimitsLine;

// Bits of a limits string's result.
constexpr int kLimitFailed = 1;
constexpr int kLoginRefused = 2;

// Lets the user read the refusal before the terminal goes away.
constexpr unsigned kRefusalDelaySeconds = 2;

struct ResourceLetter {
    char letter;
    int resource;
    rlim_t unit;
};
constexpr ResourceLetter kResources[] = {
    {'A', RLIMIT_AS, 1024},    {'C', RLIMIT_CORE, 1024}, {'D', RLIMIT_DATA, 1024},
    {'F', RLIMIT_FSIZE, 1024}, {'I', RLIMIT_NICE, 1},    {'M', RLIMIT_MEMLOCK, 1024},
    {'N', RLIMIT_NOFILE, 1},   {'O', RLIMIT_RTPRIO, 1},  {'R', RLIMIT_RSS, 1024},
    {'S', RLIMIT_STACK, 1024}, {'T', RLIMIT_CPU, 60},    {'U', RLIMIT_NPROC, 1},
};

const ResourceLetter *resource_of(char letter) {
    for (const ResourceLetter &entry : kResources)
        if (entry.letter == letter) return &entry;
    return nullptr;
}

int set_resource(const ResourceLetter &entry, const char *value) {
    const auto limit = tarvik::session::resource_limit(value, entry.unit);
    if (!limit) return 0;
    const rlimit both = {*limit, *limit};
    return setrlimit(entry.resource, &both) == 0 ? 0 : kLimitFailed;
}

void set_umask_from(const char *value) {
    unsigned long mask;
    if (getulong(value, &mask) == 1 && mask <= UINT32_MAX) umask(static_cast<mode_t>(mask));
}

bool counted_login(const tarvik_utmp &record, const char *user) {
    return record.ut_type == USER_PROCESS && record.ut_user[0] != '\0' &&
           std::strncmp(record.ut_user, user, sizeof record.ut_user) == 0;
}

// The user's sessions on the platform, counted only as far as needed.
unsigned long count_logins(const char *user, unsigned long enough) {
    unsigned long count = 0;
    tarvik_setutent();
    while (const tarvik_utmp *record = tarvik_getutent()) {
        if (counted_login(*record, user) && ++count > enough) break;
    }
    tarvik_endutent();
    return count;
}

int check_logins(const char *value, const char *user) {
    unsigned long maximum;
    if (getulong(value, &maximum) != 1) return 0;
    if (maximum == 0) {
        tarvik_syslog(LOG_WARNING, "No logins allowed for `%s'\n", user);
        return kLoginRefused;
    }
    if (count_logins(user, maximum) <= maximum) return 0;
    tarvik_syslog(LOG_WARNING, "Too many logins (max %lu) for %s\n", maximum, user);
    return kLoginRefused;
}

int set_priority_from(const char *value) {
    long priority;
    if (getlong(value, &priority) != 1 || priority < INT_MIN || priority > INT_MAX) return 0;
    return setpriority(PRIO_PROCESS, 0, static_cast<int>(priority)) == 0 ? 0 : kLimitFailed;
}

int apply_limits(const char *limits, const char *user) {
    int result = 0;
    bool reported = false;
    tarvik::session::for_each_limit_item(limits, [&](const char *item) {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(*item)));
        const char *value = item + 1;
        if (const ResourceLetter *entry = resource_of(letter)) {
            result |= set_resource(*entry, value);
        } else if (letter == 'K') {
            set_umask_from(value);
        } else if (letter == 'L') {
            result |= check_logins(value, user);
        } else if (letter == 'P') {
            result |= set_priority_from(value);
        } else if (!reported) {
            // Once per string: the rest of it would only repeat the warning.
            tarvik_syslog(LOG_WARNING, "Invalid limit string: '%s'", item);
            reported = true;
            result |= kLimitFailed;
        }
    });
    return result;
}

// Membership counts only by the member list: the limits of a group are for
// the users it names, not for those who merely have it as primary group.
bool in_group(const char *user, const char *group_name) {
    const group *gr = tarvik_getgrnam(group_name);
    if (gr == nullptr) {
        tarvik_syslog(LOG_WARNING, "Nonexisting group `%s' in limits file.", group_name);
        return false;
    }
    return is_on_list(gr->gr_mem, user);
}

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

// The limits string that applies to user: the first line for the user's
// own name, else the last matching group line, else the last default line.
bool find_limits(const char *user, std::string &chosen) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(TARVIK_PATH_LIMITS, "r"));
    if (!file) return false;
    char buffer[tarvik::session::kLimitsLineSize];
    auto line = std::make_unique<LimitsLine>();
    std::string defaults;
    bool have_user = false, have_default = false;
    while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        if (!tarvik::session::read_limits_line(buffer, *line)) continue;
        if (std::strcmp(line->name, user) == 0) {
            chosen = line->limits;
            return true;
        }
        if (std::strcmp(line->name, "*") == 0) {
            defaults = line->limits;
            have_default = true;
        } else if (line->name[0] == '@' && in_group(user, line->name + 1)) {
            chosen = line->limits;
            have_user = true;
        }
    }
    if (!have_user && have_default) chosen = defaults;
    return have_user || have_default;
}

int apply_limits_file(const char *user) {
    std::string limits;
    if (!find_limits(user, limits)) return 0;
    return apply_limits(limits.c_str(), user);
}

// A user whose private group bears the user's name and ID shares files with
// that group as with itself.
void share_mask_with_private_group(const passwd &pw) {
    if (pw.pw_uid == 0 || pw.pw_uid != pw.pw_gid) return;
    const group *gr = tarvik_getgrgid(pw.pw_gid);
    if (gr == nullptr || gr->gr_name == nullptr || std::strcmp(gr->gr_name, pw.pw_name) != 0)
        return;
    const mode_t old = umask(0777);
    umask((old & ~070) | ((old >> 3) & 070));
}

// The gecos items convert the rest of the text as a whole, so each takes
// effect only when it is the last item.
void apply_gecos_item(const char *item, const char *user) {
    if (std::strncmp(item, "pri=", 4) == 0) {
        long increment;
        bool done = getlong(item + 4, &increment) == 1 && increment >= -20 && increment <= 20;
        if (done) {
            // nice may return -1 as the new niceness: only errno tells.
            errno = 0;
            done = !(nice(static_cast<int>(increment)) == -1 && errno != 0);
        }
        if (!done) tarvik_syslog(LOG_WARNING, "Can't set the nice value for user %s", user);
    } else if (std::strncmp(item, "ulimit=", 7) == 0) {
        long blocks;
        if (getlong(item + 7, &blocks) != 1 || blocks < INT_MIN || blocks > INT_MAX ||
            set_filesize_limit(static_cast<int>(blocks)) != 0)
            tarvik_syslog(LOG_WARNING, "Can't set the ulimit for user %s", user);
    } else if (std::strncmp(item, "umask=", 6) == 0) {
        unsigned long mask;
        if (getulong(item + 6, &mask) != 1 || mask > UINT32_MAX)
            tarvik_syslog(LOG_WARNING, "Can't set umask value for user %s", user);
        else
            umask(static_cast<mode_t>(mask));
    }
}

void apply_gecos(const passwd &pw) {
    for (const char *item = pw.pw_gecos; item != nullptr; item = std::strchr(item, ',')) {
        if (*item == ',') ++item;
        apply_gecos_item(item, pw.pw_name);
    }
}

}  // namespace

extern "C" int set_filesize_limit(int blocks) {
    const rlim_t bytes = static_cast<rlim_t>(static_cast<int64_t>(blocks) * 512);
    const rlimit both = {bytes, bytes};
    return setrlimit(RLIMIT_FSIZE, &both);
}

extern "C" void setup_limits(const struct passwd *pw) {
    if (getdef_bool("USERGROUPS_ENAB")) share_mask_with_private_group(*pw);
    if (!getdef_bool("QUOTAS_ENAB")) return;
    // The superuser's limits never come from the file, so that a mistake in
    // it cannot lock the administrator out.
    if (pw->pw_uid != 0 && (apply_limits_file(pw->pw_name) & kLoginRefused) != 0) {
        std::fputs(tarvik_gettext("Too many logins.\n"), tarvik_logfd);
        sleep(kRefusalDelaySeconds);
        std::exit(1);
    }
    apply_gecos(*pw);
}
