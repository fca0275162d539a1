// The host's account lookups answer like Android's: fixed IDs, application
// users, then the platform files under the sandbox root, never the host's.
#include "platform/accounts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;

class AccountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        write_file(TARVIK_PATH_PASSWD,
                   "# comment line\n"
                   "broken:x:notanumber:1:::\n"
                   "short:x:5001\n"
                   "alice:x:5000:5000:Alice:/home/alice:/bin/sh\n"
                   "shadowed:x:10000:10000::/:/bin/sh\n"
                   "alice:x:5002:5002:second alice:/:/bin/sh\n"
                   "last:x:5003:5003::/:/bin/sh");
        write_file(TARVIK_PATH_GROUP, "staff:x:6000:alice,bob\nempty:x:6001:\n");
    }
};

TEST_F(AccountsTest, NamesAndIdsRoundTrip) {
    struct Case {
        const char *name;
        uid_t uid;
    };
    const std::vector<Case> cases = {
        {"root", 0},      {"system", 1000},    {"shell", 2000},           {"nobody", 9999},
        {"u0_a0", 10000}, {"u0_a9999", 19999}, {"u10_a5", 1010005},       {"u10_system", 1001000},
        {"alice", 5000},  {"last", 5003},      {"u42948_a0", 4294810000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        passwd *by_name = tarvik_getpwnam(c.name);
        ASSERT_NE(by_name, nullptr);
        EXPECT_EQ(by_name->pw_uid, c.uid);
        passwd *by_uid = tarvik_getpwuid(c.uid);
        ASSERT_NE(by_uid, nullptr);
        EXPECT_STREQ(by_uid->pw_name, c.name);
    }
}

TEST_F(AccountsTest, UnknownNamesAndIds) {
    // Non-canonical spellings, out-of-range application indexes, malformed
    // lines, names only the host knows, and IDs past 32 bits are not accounts.
    for (const char *name : {"u0_a10000", "u00_a1", "u0_system", "u", "u1_", "u1_b2", "u1_a",
                             "u42950_a0", "broken", "short", "daemon", "bin", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tarvik_getpwnam(name), nullptr);
    }
    for (uid_t uid : {1u, 5001u, 99999u, 4294967295u}) EXPECT_EQ(tarvik_getpwuid(uid), nullptr);
}

TEST_F(AccountsTest, GeneratedIdsWinOverTheFile) {
    EXPECT_STREQ(tarvik_getpwuid(10000)->pw_name, "u0_a0");
    EXPECT_EQ(tarvik_getpwnam("shadowed")->pw_uid, 10000u);
    // The first of two lines with one name decides.
    passwd *alice = tarvik_getpwnam("alice");
    EXPECT_STREQ(alice->pw_gecos, "Alice");
    EXPECT_STREQ(alice->pw_dir, "/home/alice");
}

TEST_F(AccountsTest, ReentrantFormsReportMissingEntriesAndSmallBuffers) {
    passwd pw;
    passwd *result = &pw;
    std::vector<char> buffer(8);
    errno = 0;
    EXPECT_EQ(tarvik_getpwnam_r("alice", &pw, buffer.data(), buffer.size(), &result), ERANGE);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(result, nullptr);

    buffer.resize(256);
    ASSERT_EQ(tarvik_getpwuid_r(5000, &pw, buffer.data(), buffer.size(), &result), 0);
    EXPECT_EQ(result, &pw);
    EXPECT_STREQ(pw.pw_shell, "/bin/sh");

    EXPECT_EQ(tarvik_getpwnam_r("nosuch", &pw, buffer.data(), buffer.size(), &result), 0);
    EXPECT_EQ(result, nullptr);
}

TEST_F(AccountsTest, GroupsCarryTheirMembers) {
    group *staff = tarvik_getgrnam("staff");
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(staff->gr_gid, 6000u);
    ASSERT_NE(staff->gr_mem[0], nullptr);
    EXPECT_STREQ(staff->gr_mem[0], "alice");
    EXPECT_STREQ(staff->gr_mem[1], "bob");
    EXPECT_EQ(staff->gr_mem[2], nullptr);
    EXPECT_EQ(tarvik_getgrgid(6001)->gr_mem[0], nullptr);
    EXPECT_STREQ(tarvik_getgrgid(1010005)->gr_name, "u10_a5");
    EXPECT_EQ(tarvik_getgrnam("nosuch"), nullptr);

    // A buffer too small for the member list is reported, one large enough works.
    group gr;
    group *result = nullptr;
    std::vector<char> buffer(30);
    EXPECT_EQ(tarvik_getgrgid_r(6000, &gr, buffer.data(), buffer.size(), &result), ERANGE);
    buffer.resize(64);
    ASSERT_EQ(tarvik_getgrgid_r(6000, &gr, buffer.data(), buffer.size(), &result), 0);
    EXPECT_STREQ(gr.gr_mem[1], "bob");
}

TEST_F(AccountsTest, MissingFilesLeaveOnlyAndroidIds) {
    remove_tree(TARVIK_PATH_PASSWD);
    remove_tree(TARVIK_PATH_GROUP);
    errno = 0;
    EXPECT_EQ(tarvik_getpwnam("alice"), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_NE(tarvik_getpwnam("root"), nullptr);
    EXPECT_NE(tarvik_getgrnam("system"), nullptr);
}

TEST_F(AccountsTest, LoginNameIsTheRealUidsName) {
    EXPECT_STREQ(tarvik_getlogin(), tarvik_getpwuid(getuid())->pw_name);
    // A set-UID program's real user, not its effective one; an unknown real
    // UID has no login name.
    for (uid_t real : {5000u, 4242u}) {
        RunResult child = run_in_child([real] {
            if (setresuid(real, 0, 0) != 0) return 2;
            const char *login = tarvik_getlogin();
            std::printf("%s", login != nullptr ? login : "(none)");
            return 0;
        });
        EXPECT_EQ(child.exit_code(), 0);
        EXPECT_EQ(child.out, real == 5000 ? "alice" : "(none)");
    }
}

}  // namespace
