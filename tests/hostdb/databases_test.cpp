// The passwd, group and gshadow databases on the engine, the sequential
// gshadow reader, and the settings file read by default.
#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/getdef.h"
#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

// Each name gets a semicolon after it, so a list of alice and bob gives "alice;bob;". A null list
// and an empty one both give "", so a comparison with "" does not tell them apart.
std::string members_text(char *const *list) {
    std::string text;
    for (; list != nullptr && *list != nullptr; ++list) text += std::string(*list) + ";";
    return text;
}

// The database names, their locks and the gshadow read position belong to the whole process, not
// to a test. Each test therefore points the three databases at files in its own temporary
// directory, and the teardown puts the platform names back.
class AccountDbTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string passwd_path = dir / "passwd";
    std::string group_path = dir / "group";
    std::string gshadow_path = dir / "gshadow";

    void SetUp() override {
        // Write-backs flush the cache through the sandbox's tool, if any.
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        pw_setdbname(passwd_path.c_str());
        gr_setdbname(group_path.c_str());
        sgr_setdbname(gshadow_path.c_str());
    }
    void TearDown() override {
        // Unlocking comes first, while the names still lead to the files the test locked. The
        // results are ignored because a test here locks at most one of the three.
        pw_unlock();
        gr_unlock();
        sgr_unlock();
        pw_setdbname(TARVIK_PATH_PASSWD);
        gr_setdbname(TARVIK_PATH_GROUP);
        sgr_setdbname(TARVIK_PATH_GSHADOW);
        // Drops the sequential reader's position, so that the next test reads from the first line
        // again.
        endsgent();
    }
};

// Uses no fixture, since it checks the names in force when nothing has redirected them. Run after
// the fixture's tests, it also relies on their teardown.
TEST(AccountDbDefaults, DefaultFilesAreThePlatformOnes) {
    EXPECT_STREQ(pw_dbname(), TARVIK_PATH_PASSWD);
    EXPECT_STREQ(gr_dbname(), TARVIK_PATH_GROUP);
    EXPECT_STREQ(sgr_dbname(), TARVIK_PATH_GSHADOW);
    EXPECT_EQ(__pw_get_db()->default_mode, 0644u);
}

TEST_F(AccountDbTest, PasswdLocateByUidSeesUnwrittenRecords) {
    // Two good records, a line whose UID is not a number, and a lone plus sign. The last two are
    // no records, yet the write-back has to keep them.
    write_file(passwd_path,
               "root:x:0:0:root:/:/system/bin/sh\n"
               "alice:x:1000:1000:Alice:/data/alice:/system/bin/sh\n"
               "broken:x:notanumber:0::/:/bin/sh\n"
               "+\n");
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(O_RDWR), 1);
    EXPECT_STREQ(pw_locate_uid(1000)->pw_name, "alice");
    EXPECT_EQ(pw_locate_uid(1001), nullptr);

    char name[] = "bob", password[] = "x", gecos[] = "", home[] = "/data/bob",
         shell[] = "/system/bin/sh";
    const passwd bob = {name, password, 1001, 1001, gecos, home, shell};
    // No record is called bob yet, so the update adds one. It is found by UID at once, before
    // anything reaches the file.
    ASSERT_EQ(pw_update(&bob), 1);
    const passwd *found = pw_locate_uid(1001);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->pw_name, "bob");
    // The database hands out a record of its own, not the caller's structure.
    EXPECT_NE(found, &bob);

    std::vector<uid_t> uids;
    ASSERT_EQ(pw_rewind(), 1);
    // The walk passes over the lines that did not parse, so four lines plus bob give three UIDs.
    for (const passwd *pw = pw_next(); pw != nullptr; pw = pw_next()) uids.push_back(pw->pw_uid);
    EXPECT_EQ(uids, (std::vector<uid_t>{0, 1000, 1001}));

    ASSERT_EQ(pw_close(), 1);
    // The new record goes in front of the plus line, not at the end of the file, and the broken
    // line keeps its place and its text.
    EXPECT_EQ(read_file(passwd_path),
              "root:x:0:0:root:/:/system/bin/sh\n"
              "alice:x:1000:1000:Alice:/data/alice:/system/bin/sh\n"
              "broken:x:notanumber:0::/:/bin/sh\n"
              "bob:x:1001:1001::/data/bob:/system/bin/sh\n"
              "+\n");
    // Closing drops the loaded records, so even root, which is in the file, is no longer found.
    EXPECT_EQ(pw_locate_uid(0), nullptr);
}

// The update accepts both records; the refusal comes only at the close, which returns 0 and leaves
// the file as it was. The gecos text "a:b" would read back as two fields, and a UID of -1 becomes
// 4294967295, which the parser takes for no ID.
TEST_F(AccountDbTest, PasswdRefusesWhatCannotBeReadBack) {
    char name[] = "eve", password[] = "x", gecos[] = "a:b", home[] = "/", shell[] = "/bin/sh";
    const passwd bad_gecos = {name, password, 1, 1, gecos, home, shell};
    char plain[] = "plain";
    const passwd no_id = {name, password, static_cast<uid_t>(-1), 1, plain, home, shell};
    for (const passwd *record : {&bad_gecos, &no_id}) {
        write_file(passwd_path, "root:x:0:0::/:/bin/sh\n");
        ASSERT_EQ(pw_lock(), 1);
        ASSERT_EQ(pw_open(O_RDWR), 1);
        ASSERT_EQ(pw_update(record), 1);
        EXPECT_EQ(pw_close(), 0);
        EXPECT_EQ(read_file(passwd_path), "root:x:0:0::/:/bin/sh\n");
        // A failed close keeps the lock, so it is released here before the second record's round
        // takes it again.
        ASSERT_EQ(pw_unlock(), 1);
    }
}

TEST_F(AccountDbTest, GroupLocateByGidAndMembersRoundTrip) {
    // The two trailing commas after alice stand for empty member names. They are left out of the
    // parsed list but stay in the file, because a record nobody updates is written back as its
    // original line.
    write_file(group_path, "root:x:0:\nstaff:x:50:alice,bob\nwheel:x:10:alice,,\n");
    ASSERT_EQ(gr_lock(), 1);
    ASSERT_EQ(gr_open(O_RDWR), 1);
    const group *staff = gr_locate_gid(50);
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(members_text(staff->gr_mem), "alice;bob;");
    EXPECT_EQ(members_text(gr_locate_gid(0)->gr_mem), "");
    EXPECT_EQ(members_text(gr_locate("wheel")->gr_mem), "alice;");

    char name[] = "audio", password[] = "!", carol[] = "carol", dave[] = "dave";
    char *members[] = {carol, dave, nullptr};
    const group audio = {name, password, 1005, members};
    ASSERT_EQ(gr_update(&audio), 1);
    EXPECT_STREQ(gr_locate_gid(1005)->gr_name, "audio");
    ASSERT_EQ(gr_remove("root"), 1);
    ASSERT_EQ(gr_close(), 1);
    EXPECT_EQ(read_file(group_path),
              "staff:x:50:alice,bob\nwheel:x:10:alice,,\naudio:!:1005:carol,dave\n");

    // A member holding the list separator cannot be written.
    char bad[] = "eve,mallory";
    char *bad_members[] = {bad, nullptr};
    const group broken = {name, password, 1006, bad_members};
    // Needs no new lock: closing the database did not release the one taken at the top.
    ASSERT_EQ(gr_open(O_RDWR), 1);
    // Written out, this single member would read back as two, eve and mallory. As with passwd, the
    // update succeeds and the close fails.
    ASSERT_EQ(gr_update(&broken), 1);
    EXPECT_EQ(gr_close(), 0);
}

TEST_F(AccountDbTest, GshadowDatabaseRoundTrip) {
    write_file(gshadow_path, "staff:!:alice:alice,bob\n");
    ASSERT_EQ(sgr_lock(), 1);
    ASSERT_EQ(sgr_open(O_RDWR), 1);
    const sgrp *staff = sgr_locate("staff");
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(members_text(staff->sg_adm), "alice;");
    EXPECT_EQ(members_text(staff->sg_mem), "alice;bob;");
    // The empty password and the empty administrator list each become an empty field, which gives
    // "audio:::carol" in the file.
    char name[] = "audio", password[] = "", carol[] = "carol";
    char *admins[] = {nullptr};
    char *members[] = {carol, nullptr};
    const sgrp audio = {name, password, admins, members};
    ASSERT_EQ(sgr_update(&audio), 1);
    ASSERT_EQ(sgr_close(), 1);
    EXPECT_EQ(read_file(gshadow_path), "staff:!:alice:alice,bob\naudio:::carol\n");
}

// The length of 10 given for the "fake" line keeps the bytes after its NUL; without it the string
// would end at the NUL and lose the newline too.
TEST_F(AccountDbTest, SequentialGshadowReaderUsesThePlatformFile) {
    // A line holding a NUL byte is no record, not even the part before it.
    write_file(TARVIK_PATH_GSHADOW, "staff:!:alice:bob\n+\nbroken\n" +
                                        std::string("fake:::\0x\n", 10) + "audio:x::carol\n");
    // This record is held across the search below and checked afterwards, to show that reading the
    // file does not overwrite it.
    const sgrp *parsed = sgetsgent("mine:p:a:b");
    const sgrp *audio = getsgnam("audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(members_text(audio->sg_mem), "carol;");
    EXPECT_STREQ(parsed->sg_namp, "mine");
    EXPECT_EQ(getsgnam("nobody"), nullptr);
    EXPECT_EQ(getsgnam("fake"), nullptr);
    ASSERT_NE(getsgent(), nullptr);
    endsgent();
    // Ending twice must do no harm, and the next read starts again at the first record, staff.
    endsgent();
    EXPECT_STREQ(getsgent()->sg_namp, "staff");
}

TEST_F(AccountDbTest, SettingsComeFromThePlatformFileByDefault) {
    write_file(TARVIK_PATH_LOGIN_DEFS, "UID_MIN 2000\nFORCE_SHADOW yes\n");
    // The fallback of 1000 differs from the file's 2000, so the result shows that the file was
    // read.
    EXPECT_EQ(getdef_ulong("UID_MIN", 1000), 2000u);
    EXPECT_TRUE(getdef_bool("FORCE_SHADOW"));
}

}  // namespace
