// Session restrictions applied for real in forked children running as root,
// and read back from the kernel: resource limits, priority and mask.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "platform/login_records.hpp"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tests/support/emulation.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

namespace {

using tarvik::test::RunResult;
using tarvik::test::ScopedSettings;
using tarvik::test::write_file;

struct Resource {
    const char *letter;
    int resource;
    const char *name;
};
constexpr Resource kResources[] = {
    {"A", RLIMIT_AS, "RLIMIT_AS"},         {"C", RLIMIT_CORE, "RLIMIT_CORE"},
    {"D", RLIMIT_DATA, "RLIMIT_DATA"},     {"F", RLIMIT_FSIZE, "RLIMIT_FSIZE"},
    {"I", RLIMIT_NICE, "RLIMIT_NICE"},     {"M", RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},
    {"N", RLIMIT_NOFILE, "RLIMIT_NOFILE"}, {"O", RLIMIT_RTPRIO, "RLIMIT_RTPRIO"},
    {"R", RLIMIT_RSS, "RLIMIT_RSS"},       {"S", RLIMIT_STACK, "RLIMIT_STACK"},
    {"T", RLIMIT_CPU, "RLIMIT_CPU"},       {"U", RLIMIT_NPROC, "RLIMIT_NPROC"},
};

// The limits that cannot be checked here (an emulator ignores them; none
// on real hardware), and why.
tarvik::test::IgnoredLimits unchecked_limits() {
    std::vector<std::pair<int, const char *>> all;
    for (const Resource &r : kResources) all.emplace_back(r.resource, r.name);
    return tarvik::test::ignored_limits(all);
}

bool is_unchecked(const tarvik::test::IgnoredLimits &unchecked, const std::string &letter) {
    for (const Resource &r : kResources)
        if (letter == r.letter) return unchecked.contains(r.resource);
    return false;
}

// Low enough to tell from "unlimited", high enough for any sanitizer's
// reservations.
constexpr rlim_t kBaseline = rlim_t{1} << 46;

// Where the child starts: every soft limit at the baseline, or at its hard
// limit when that is lower (hard limits stay: raising them again needs a
// privilege that this machine may not grant), priority 0, mask 022.
void set_baseline() {
    for (const Resource &r : kResources) {
        rlimit current;
        getrlimit(r.resource, &current);
        current.rlim_cur = std::min(current.rlim_max, kBaseline);
        setrlimit(r.resource, &current);
    }
    setpriority(PRIO_PROCESS, 0, 0);
    umask(022);
}

std::string limit_text(rlim_t value) {
    if (value == RLIM_INFINITY) return "inf";
    if (value == kBaseline) return "base";
    return std::to_string(value);
}

// One line: each resource as soft, or soft/hard where they differ, then the
// priority and the mask.
void print_state() {
    std::string line = "state:";
    for (const Resource &r : kResources) {
        rlimit current;
        getrlimit(r.resource, &current);
        line += std::string(" ") + r.letter + "=" + limit_text(current.rlim_cur);
        if (current.rlim_max != current.rlim_cur) line += "/" + limit_text(current.rlim_max);
    }
    errno = 0;
    const int priority = getpriority(PRIO_PROCESS, 0);
    const mode_t mask = umask(0);
    char tail[64];
    std::snprintf(tail, sizeof tail, " P=%d K=%03o\n", priority, static_cast<unsigned>(mask));
    std::fputs((line + tail).c_str(), stdout);
}

void print_syslog(int priority, const char *text) {
    std::printf("syslog %d: %s\n", priority, text);
}

struct Outcome {
    RunResult run;
    std::map<std::string, std::string> state;
    std::string syslog;

    const std::string &operator[](const std::string &key) const {
        static const std::string missing = "(no state)";
        auto found = state.find(key);
        return found != state.end() ? found->second : missing;
    }
};

Outcome parse(RunResult run) {
    Outcome outcome;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("state:", 0) == 0) {
            std::istringstream words(line.substr(6));
            std::string word;
            while (words >> word) {
                const size_t equals = word.find('=');
                outcome.state[word.substr(0, equals)] = word.substr(equals + 1);
            }
        } else {
            outcome.syslog += line + "\n";
        }
    }
    outcome.run = std::move(run);
    return outcome;
}

struct User {
    const char *name;
    uid_t uid;
    gid_t gid;
    const char *gecos = "";
};
const User kUser1 = {"user1", 5001, 5001};
const User kUser2 = {"user2", 5002, 5002};
const User kUser3 = {"user3", 5003, 100};
const User kRoot = {"root", 0, 0};

// setup_limits for the user in a child; the system log goes to standard
// output before the state line.
Outcome run_setup(const User &user, const std::vector<tarvik_utmp> *records = nullptr) {
    return parse(tarvik::test::run_in_child([&] {
        tarvik::platform::set_syslog_sink(print_syslog);
        if (records != nullptr) tarvik::platform::set_login_records(*records);
        set_baseline();
        passwd pw = {};
        pw.pw_name = const_cast<char *>(user.name);
        pw.pw_uid = user.uid;
        pw.pw_gid = user.gid;
        pw.pw_gecos = const_cast<char *>(user.gecos);
        setup_limits(&pw);
        print_state();
        return 0;
    }));
}

class LimitsTest : public testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        tarvik::test::reset_sandbox();
        write_file(TARVIK_PATH_GROUP,
                   "staff:x:6000:user1,user2\n"
                   "staff2:x:6001:user1\n"
                   "user1:x:5001:\n"
                   "other:x:5002:\n");
    }
    ScopedSettings settings_{"QUOTAS_ENAB yes\n"};
};

TEST_F(LimitsTest, UserLineThenLastGroupLineThenLastDefault) {
    struct Case {
        const char *file;
        User user;
        const char *core;
        const char *syslog;
    } cases[] = {
        {"@staff C100\nuser1 C200\n* C300\n", kUser1, "204800", ""},
        {"@staff C100\nuser1 C200\n* C300\n", kUser2, "102400", ""},
        {"@staff C100\nuser1 C200\n* C300\n", kUser3, "307200", ""},
        // The first line for the name ends the reading: the unknown group
        // after it is never looked up.
        {"user1 C200\n@ghost C100\n", kUser1, "204800", ""},
        {"user1 C200\n@ghost C100\n* C300\n", kUser3, "307200",
         "syslog 4: Nonexisting group `ghost' in limits file.\n"},
        {"* C1\n* C2\n", kUser1, "2048", ""},
        {"@staff C1\n@staff2 C2\n@staff C3\n", kUser1, "3072", ""},
        // Membership is by member list only, not by primary group.
        {"@user1 C1\n", kUser1, "base/inf", ""},
        {"# user1 C1\n\nuser1\nuser1C2\nuser1 C4\r\nuser1 C5\n", kUser1, "4096", ""},
        {"", kUser1, "base/inf", ""},
    };
    for (const Case &c : cases) {
        write_file(TARVIK_PATH_LIMITS, c.file);
        const Outcome outcome = run_setup(c.user);
        EXPECT_EQ(outcome.run.exit_code(), 0);
        EXPECT_EQ(outcome["C"], c.core) << c.user.name << " with\n" << c.file;
        EXPECT_EQ(outcome.syslog, c.syslog) << c.user.name << " with\n" << c.file;
    }
}

TEST_F(LimitsTest, MissingFileMeansNoLimitsAndNoMessage) {
    const Outcome outcome = run_setup(kUser1);
    EXPECT_EQ(outcome.run.exit_code(), 0);
    EXPECT_EQ(outcome["C"], "base/inf");
    EXPECT_EQ(outcome.syslog, "");
    EXPECT_EQ(outcome.run.err, "");
}

TEST_F(LimitsTest, ItemsSetTheirLimitsInTheirUnits) {
    struct Case {
        const char *limits;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"T5", {{"T", "300"}}},
        {"N 64", {{"N", "64"}}},
        {"c1\tf2  s3", {{"C", "1024"}, {"F", "2048"}, {"S", "3072"}}},
        {"C-", {{"C", "inf"}}},
        {"C -5", {{"C", "inf"}}},
        {"C", {{"C", "base/inf"}}},
        // K and P take their value as a whole text: only the last item of
        // the string can be one of them.
        {"P5 K027", {{"P", "0"}, {"K", "027"}}},
        {"K027 P5", {{"P", "5"}, {"K", "022"}}},
        // Products past 64 bits mean no limit rather than a wrapped,
        // small one (which would end the session).
        {"D99999999999999999", {{"D", "inf"}}},
        {"T307445734561825861", {{"T", "inf"}}},
        {"D99999999999999999999999", {{"D", "inf"}}},
    };
    const auto unchecked = unchecked_limits();
    for (const Case &c : cases) {
        write_file(TARVIK_PATH_LIMITS, std::string("user1 ") + c.limits + "\n");
        const Outcome outcome = run_setup(kUser1);
        EXPECT_EQ(outcome.run.exit_code(), 0) << c.limits;
        for (const auto &[key, value] : c.expected) {
            if (is_unchecked(unchecked, key)) continue;
            EXPECT_EQ(outcome[key], value) << key << " after " << c.limits;
        }
        EXPECT_EQ(outcome.syslog, "") << c.limits;
    }
    if (!unchecked.reason.empty()) GTEST_SKIP() << unchecked.reason;
}

TEST_F(LimitsTest, LoneDashLiftsEveryLimitThatMayBeLifted) {
    write_file(TARVIK_PATH_LIMITS, "user1 -\n");
    const Outcome outcome = run_setup(kUser1);
    EXPECT_EQ(outcome.run.exit_code(), 0);
    EXPECT_EQ(outcome.syslog, "") << "L- and P- do nothing, silently";
    const auto unchecked = unchecked_limits();
    for (const Resource &r : kResources) {
        if (unchecked.contains(r.resource)) continue;
        rlimit mine;
        getrlimit(r.resource, &mine);
        // Raising a hard limit needs CAP_SYS_RESOURCE, which a test machine
        // may not have; such a failure is ignored and the login goes on.
        if (mine.rlim_max == RLIM_INFINITY)
            EXPECT_EQ(outcome[r.letter], "inf") << r.letter;
        else
            EXPECT_TRUE(outcome[r.letter] == "inf" ||
                        outcome[r.letter] == limit_text(mine.rlim_max))
                << r.letter << ": " << outcome[r.letter];
    }
    if (!unchecked.reason.empty()) GTEST_SKIP() << unchecked.reason;
}

TEST_F(LimitsTest, InvalidStringIsReportedAndTheLoginGoesOn) {
    struct Case {
        const char *file;
        const char *core;
        const char *syslog;
    } cases[] = {
        {"user1 5 7 C100\n", "102400", "syslog 4: Invalid limit string: '5 7 C100'\n"},
        {"user1 - \n", "base/inf", "syslog 4: Invalid limit string: '- '\n"},
        // A character outside the set ends the string: the line still
        // matches, so neither later lines nor the default apply.
        {"user1 XC1\nuser1 C2\n* C3\n", "base/inf", ""},
    };
    for (const Case &c : cases) {
        write_file(TARVIK_PATH_LIMITS, c.file);
        const Outcome outcome = run_setup(kUser1);
        EXPECT_EQ(outcome.run.exit_code(), 0) << c.file;
        EXPECT_EQ(outcome["C"], c.core) << c.file;
        EXPECT_EQ(outcome.syslog, c.syslog) << c.file;
    }
}

tarvik_utmp login_record(short type, const char *user) {
    tarvik_utmp record = {};
    record.ut_type = type;
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    return record;
}

TEST_F(LimitsTest, LoginCountFromThePlatformRecords) {
    write_file(TARVIK_PATH_LIMITS, "user1 C100 L2\n");
    // Only the user's own sessions count: not a pending login, not another
    // user whose name starts the same, not a record without a name.
    std::vector<tarvik_utmp> records = {
        login_record(USER_PROCESS, "user1"),  login_record(LOGIN_PROCESS, "user1"),
        login_record(USER_PROCESS, "user10"), login_record(USER_PROCESS, ""),
        login_record(USER_PROCESS, "user1"),
    };
    Outcome allowed = run_setup(kUser1, &records);
    EXPECT_EQ(allowed.run.exit_code(), 0);
    EXPECT_EQ(allowed["C"], "102400");

    records.push_back(login_record(USER_PROCESS, "user1"));
    const auto start = std::chrono::steady_clock::now();
    Outcome refused = run_setup(kUser1, &records);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1950));
    EXPECT_EQ(refused.run.exit_code(), 1);
    EXPECT_EQ(refused.run.err, "Too many logins.\n");
    EXPECT_EQ(refused.syslog, "syslog 4: Too many logins (max 2) for user1\n\n");
    EXPECT_TRUE(refused.state.empty());

    // As on the device, which keeps no login records: nobody is counted.
    write_file(TARVIK_PATH_LIMITS, "user1 L1\n");
    EXPECT_EQ(run_setup(kUser1).run.exit_code(), 0);
}

TEST_F(LimitsTest, ZeroLoginsRefusesTheUserButNeverTheSuperuser) {
    write_file(TARVIK_PATH_LIMITS, "user1 L0\nroot L0\n* L0\n");
    Outcome refused = run_setup(kUser1);
    EXPECT_EQ(refused.run.exit_code(), 1);
    EXPECT_EQ(refused.run.err, "Too many logins.\n");
    EXPECT_EQ(refused.syslog, "syslog 4: No logins allowed for `user1'\n\n");

    User root = kRoot;
    root.gecos = "pri=3";
    Outcome superuser = run_setup(root);
    EXPECT_EQ(superuser.run.exit_code(), 0);
    EXPECT_EQ(superuser["P"], "3") << "the gecos items apply to the superuser too";
}

TEST_F(LimitsTest, PrivateGroupSharesTheOwnerMaskBits) {
    write_file(TARVIK_PATH_LIMITS, "user1 C1\n");
    ScopedSettings usergroups("USERGROUPS_ENAB yes\n");  // QUOTAS_ENAB off
    struct Case {
        User user;
        const char *mask;
    } cases[] = {
        {kUser1, "002"},
        // Group 5002 exists but is not named after user2.
        {kUser2, "022"},
        {{"user1", 5001, 6000}, "022"},
        {{"ghost", 7000, 7000}, "022"},
        {kRoot, "022"},
    };
    for (const Case &c : cases) {
        const Outcome outcome = run_setup(c.user);
        EXPECT_EQ(outcome["K"], c.mask) << c.user.name << " " << c.user.uid << ":" << c.user.gid;
        EXPECT_EQ(outcome["C"], "base/inf") << "the limits file needs QUOTAS_ENAB";
    }
}

TEST_F(LimitsTest, GecosItemsTakeEffectOnlyWhenTheirNumberEndsTheText) {
    struct Case {
        const char *gecos;
        std::map<std::string, std::string> expected;
        const char *syslog;
    } cases[] = {
        {"pri=5", {{"P", "5"}}, ""},
        {"pri=-5", {{"P", "-5"}}, ""},
        {"pri=5,umask=077",
         {{"P", "0"}, {"K", "077"}},
         "syslog 4: Can't set the nice value for user user1\n"},
        {"pri=30", {{"P", "0"}}, "syslog 4: Can't set the nice value for user user1\n"},
        {"User One,room 5,ulimit=2048", {{"F", "1048576"}}, ""},
        {"ulimit=4294967296",
         {{"F", "base/inf"}},
         "syslog 4: Can't set the ulimit for user user1\n"},
        {"umask=0x100000000", {{"K", "022"}}, "syslog 4: Can't set umask value for user user1\n"},
        {"umask=027,", {{"K", "022"}}, "syslog 4: Can't set umask value for user user1\n"},
        {",,umask=027", {{"K", "027"}}, ""},
        {"xpri=5,upri=3", {{"P", "0"}}, ""},
    };
    for (const Case &c : cases) {
        User user = kUser1;
        user.gecos = c.gecos;
        const Outcome outcome = run_setup(user);
        EXPECT_EQ(outcome.run.exit_code(), 0) << c.gecos;
        for (const auto &[key, value] : c.expected)
            EXPECT_EQ(outcome[key], value) << key << " after " << c.gecos;
        EXPECT_EQ(outcome.syslog, c.syslog) << c.gecos;
    }
    User nameless = kUser1;
    nameless.gecos = nullptr;
    EXPECT_EQ(run_setup(nameless).run.exit_code(), 0);
}

TEST(FilesizeLimitTest, SetsBothLimitsInBlocksOf512Bytes) {
    const RunResult run = tarvik::test::run_in_child([] {
        if (set_filesize_limit(4) != 0) return 10;
        rlimit now;
        getrlimit(RLIMIT_FSIZE, &now);
        if (now.rlim_cur != 2048 || now.rlim_max != 2048) return 11;
        // Without privileges the hard limit cannot go up again.
        if (setresuid(65534, 65534, 65534) != 0) return 12;
        return set_filesize_limit(8) == -1 ? 0 : 13;
    });
    EXPECT_EQ(run.exit_code(), 0);
}

}  // namespace
