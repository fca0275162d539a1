// Lookups that return caller-owned copies, group lookup by name or number,
// the invoking user's record and passwd records filled from the shadow file.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/login_name.hpp"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;

// A unique_ptr does not call its deleter on null, so a lookup that finds nothing can be wrapped
// and compared with nullptr without reaching the free functions.
struct PwFree {
    void operator()(passwd *pw) const { pw_free(pw); }
};
struct GrFree {
    void operator()(group *gr) const { gr_free(gr); }
};
struct SpwFree {
    void operator()(spwd *sp) const { spw_free(sp); }
};
using Passwd = std::unique_ptr<passwd, PwFree>;
using Group = std::unique_ptr<group, GrFree>;
using Shadow = std::unique_ptr<spwd, SpwFree>;

// pw_entry fills a caller's record; pw_free releases its fields (and the
// record, hence the heap copy of it).
void free_entry(const passwd &entry) {
    // The record goes to the heap because pw_free releases the record as well as its fields. The
    // copy shares the field pointers, so the caller's entry must not be read or freed again
    // afterwards.
    auto *copy = static_cast<passwd *>(std::malloc(sizeof(passwd)));
    *copy = entry;
    pw_free(copy);
}

// Larger than the first buffers, so that the lookups must grow theirs.
const std::string kLongText(20000, 'g');

class LookupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        // toor gives UID 0 a second name, and bob's 20000-byte comment field makes his line the
        // oversized one.
        write_file(TARVIK_PATH_PASSWD,
                   "alice:x:5000:5000:Alice:/home/alice:/bin/sh\n"
                   "bob:x:5001:5001:" +
                       kLongText +
                       ":/home/bob:/bin/sh\n"
                       "toor:x:0:0::/:/bin/sh\n");
        // The second group's name is 2^32, one more than the largest 32-bit GID, so its digits can
        // only be meant as a name.
        write_file(TARVIK_PATH_GROUP,
                   "staff:x:6000:alice,bob\n"
                   "4294967296:x:6001:\n"
                   "big:x:6002:" +
                       kLongText + "\n");
        // Only alice gets a shadow line; the tests rely on bob having none.
        write_file(TARVIK_PATH_SHADOW, "alice:$6$salt$hash:19000:0:99999:7:::\n");
    }
    // The login name outlives a test, so it is put back to the platform's own answer here, even
    // after a failed assertion.
    void TearDown() override { tarvik::platform::set_login_name(nullptr); }

    // Whatever the file says, the copy has a starred password, an empty comment field and
    // Android's home and shell. A null record ends this helper only, and the calling test goes on.
    static void expect_adjusted(const passwd *pw, const char *name, uid_t uid) {
        ASSERT_NE(pw, nullptr);
        EXPECT_STREQ(pw->pw_name, name);
        EXPECT_EQ(pw->pw_uid, uid);
        EXPECT_STREQ(pw->pw_passwd, "*");
        EXPECT_STREQ(pw->pw_gecos, "");
        EXPECT_STREQ(pw->pw_dir, "/data/local");
        EXPECT_STREQ(pw->pw_shell, "/system/bin/bash");
    }
};

TEST_F(LookupsTest, PasswdCopiesCarryTheAndroidAdjustment) {
    expect_adjusted(Passwd(xandroid_polyfill_getpwnam("alice")).get(), "alice", 5000);
    expect_adjusted(Passwd(xandroid_polyfill_getpwuid(5000)).get(), "alice", 5000);
    // No line of the file has this UID: the name is made from the number, app 3 of user 0, since
    // Android's app UIDs start at 10000.
    expect_adjusted(Passwd(xandroid_polyfill_getpwuid(10003)).get(), "u0_a3", 10003);
    // An entry far larger than the first buffer is still found.
    expect_adjusted(Passwd(xandroid_polyfill_getpwnam("bob")).get(), "bob", 5001);
    EXPECT_EQ(xandroid_polyfill_getpwnam("nosuch"), nullptr);
    EXPECT_EQ(xandroid_polyfill_getpwuid(4242), nullptr);
}

TEST_F(LookupsTest, GroupsComeFromThePlatform) {
    Group staff(xgetgrnam("staff"));
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(staff->gr_gid, 6000u);
    EXPECT_STREQ(staff->gr_mem[1], "bob");
    EXPECT_STREQ(Group(xgetgrgid(1000))->gr_name, "system");
    Group big(xgetgrgid(6002));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->gr_mem[0], kLongText);
    EXPECT_EQ(xgetgrnam("nosuch"), nullptr);
    EXPECT_EQ(xgetgrgid(6003), nullptr);
}

TEST_F(LookupsTest, GroupByNumberOrName) {
    struct Case {
        const char *text;
        const char *group;  // null: none
    } cases[] = {
        {"6000", "staff"},
        {"staff", "staff"},
        {"1000", "system"},
        {"0", "root"},
        // Too large for a GID: the name of a group.
        {"4294967296", "4294967296"},
        {"99999999999999999999", nullptr},
        {"6000x", nullptr},
        {"-1", nullptr},
        {"", nullptr},
    };
    // Text that is a whole GID is looked up as a number, the rest as a name. Cut to 32 bits,
    // 4294967296 would become 0 and find root, so the overflow must be noticed first.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Group found(getgr_nam_gid(c.text));
        if (c.group == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found->gr_name, c.group);
        }
    }
    EXPECT_EQ(getgr_nam_gid(nullptr), nullptr);
}

TEST_F(LookupsTest, ShadowCopies) {
    Shadow alice(xgetspnam("alice"));
    ASSERT_NE(alice, nullptr);
    EXPECT_STREQ(alice->sp_pwdp, "$6$salt$hash");
    EXPECT_EQ(alice->sp_lstchg, 19000);
    EXPECT_EQ(xgetspnam("bob"), nullptr);
}

TEST_F(LookupsTest, MyEntryIsTheLoginNamesOnlyWhileItHasTheRealUid) {
    ASSERT_EQ(getuid(), 0u) << "the fixture's accounts assume the tests run as root";
    struct Case {
        const char *login;  // null: the platform's own answer
        const char *expected;
    } cases[] = {
        {nullptr, "root"},  {"toor", "toor"},  // another name of UID 0
        {"alice", "root"},                     // a name of another UID
        {"nosuch", "root"},                    // a name no account has
        {"", "root"},
    };
    // The login name counts only if its account has the real UID, here 0. toor passes; alice has
    // 5000, so the answer falls back to the account of the UID, root.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.login == nullptr ? "(none)" : c.login);
        tarvik::platform::set_login_name(c.login);
        Passwd me(get_my_pwent());
        ASSERT_NE(me, nullptr);
        EXPECT_STREQ(me->pw_name, c.expected);
        EXPECT_EQ(me->pw_uid, 0u);
        EXPECT_STREQ(me->pw_dir, "/data/local");
    }
}

TEST_F(LookupsTest, EntryTakesThePasswordFromTheShadowFile) {
    passwd entry{};
    pw_entry("alice", &entry);
    ASSERT_STREQ(entry.pw_name, "alice");
    EXPECT_STREQ(entry.pw_passwd, "$6$salt$hash");
    EXPECT_EQ(entry.pw_uid, 5000u);
    EXPECT_EQ(entry.pw_gid, 5000u);
    EXPECT_STREQ(entry.pw_gecos, "");
    EXPECT_STREQ(entry.pw_dir, "/data/local");
    EXPECT_STREQ(entry.pw_shell, "/system/bin/bash");
    free_entry(entry);

    passwd without_shadow{};
    pw_entry("bob", &without_shadow);
    ASSERT_STREQ(without_shadow.pw_name, "bob");
    EXPECT_STREQ(without_shadow.pw_passwd, "*");
    free_entry(without_shadow);

    passwd missing{};
    // Set beforehand to show that a failed lookup clears the name: null is how a caller sees that
    // no account was found.
    missing.pw_name = const_cast<char *>("stale");
    pw_entry("nosuch", &missing);
    EXPECT_EQ(missing.pw_name, nullptr);
}

TEST(PwdToSpwdTest, MadeUpShadowRecordChangedToday) {
    char name[] = "carol", password[] = "*";
    const passwd pw = {name, password, 5002, 5002, name, name, name};
    struct Case {
        const char *epoch;
        // Whole days since the epoch: 1641600005 / 86400 is 19000. Day 0 becomes -1, because 0 in
        // this field would mean that the password must be changed at the next login.
        long day;
    } cases[] = {{"1641600005", 19000}, {"86400", 1}, {"86399", -1}, {"0", -1}};
    for (const Case &c : cases) {
        ASSERT_EQ(setenv("SOURCE_DATE_EPOCH", c.epoch, 1), 0);
        const spwd *sp = pwd_to_spwd(&pw);
        EXPECT_EQ(sp->sp_lstchg, c.day) << c.epoch;
        // Pointers are compared, not text: the made-up record borrows both strings from pw, so it
        // is usable only while pw lives.
        EXPECT_EQ(sp->sp_namp, pw.pw_name);
        EXPECT_EQ(sp->sp_pwdp, pw.pw_passwd);
        EXPECT_EQ(
            std::vector<long>({sp->sp_min, sp->sp_max, sp->sp_warn, sp->sp_inact, sp->sp_expire}),
            std::vector<long>({0, 10000, -1, -1, -1}));
        EXPECT_EQ(sp->sp_flag, ~0ul);
    }
    // The environment belongs to the whole process, so the fixed date must not reach later tests.
    unsetenv("SOURCE_DATE_EPOCH");
}

}  // namespace
