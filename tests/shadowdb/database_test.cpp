// The shadow database on the engine: locked write-back, the records put
// refuses, presence, sorting after the passwd file.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/getdef.h"
#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/shadowdb/shadow_text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/nul_lines.hpp"

using namespace tarvik::test;

namespace {

// A shadow record owned by the test.
struct ShadowRecord {
    std::string name, password;
    // A number of -1 stands for an empty field, so a record given only a name and a password has
    // all its other fields empty.
    long lstchg = -1, min = -1, max = -1, warn = -1, inact = -1, expire = -1;
    // The flag is unsigned, and its mark for an empty field is the value with all bits set, which
    // is -1 when read as signed.
    unsigned long flag = ~0UL;
    // The result points into this object's strings and owns nothing. It is good only while the
    // record lives and its name and password are not changed.
    spwd view() {
        return {name.data(), password.data(), lstchg, min, max, warn, inact, expire, flag};
    }
};

// What shadow_put writes for the record; "refused" when it returns -1.
std::string put_text(ShadowRecord record) {
    // The temporary file is closed on each way out, also when the record is refused.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::tmpfile(), std::fclose);
    const spwd sp = record.view();
    if (shadow_ops.put(&sp, file.get()) != 0) return "refused";
    // The buffer is larger than the longest line that put accepts, 1023 characters, so a line is
    // not cut short here.
    std::string text(2048, '\0');
    // A stream that was written must be repositioned or flushed before it is read; rewind does
    // this and goes back to the start.
    std::rewind(file.get());
    text.resize(std::fread(text.data(), 1, text.size(), file.get()));
    return text;
}

class ShadowDbTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from dir, which has to be declared before it, because members are initialised in the
    // order of their declaration.
    std::string path = dir / "shadow";

    void SetUp() override {
        // Write-backs flush the cache through the sandbox's tool, if any.
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        // The spw_ functions work on one handle shared by the whole program, so it is pointed at
        // this test's own file.
        spw_setdbname(path.c_str());
    }
    void TearDown() override {
        // The locks are released here too, since a failed assertion can leave a test before its
        // own unlock. The default names are then restored, because the handles outlive the test
        // and another one checks that name.
        spw_unlock();
        pw_unlock();
        spw_setdbname(TARVIK_PATH_SHADOW);
        pw_setdbname(TARVIK_PATH_PASSWD);
    }
    void open_locked() {
        // The lock is taken before the file is opened for writing. O_CREAT lets a test start
        // without a file.
        ASSERT_EQ(spw_lock(), 1);
        ASSERT_EQ(spw_open(O_CREAT | O_RDWR), 1);
    }
};

TEST(ShadowDbDefaults, HandleStartsAsTheShadowFileReadableByRootOnly) {
    EXPECT_STREQ(spw_dbname(), TARVIK_PATH_SHADOW);
    EXPECT_EQ(shadow_db.ops, &shadow_ops);
    EXPECT_EQ(shadow_db.default_mode, 0400u);
    EXPECT_EQ(shadow_db.default_uid, 0u);
    EXPECT_EQ(shadow_db.default_gid, 0u);
}

TEST(ShadowPut, WritesWhatSgetspentReadsBack) {
    struct Case {
        ShadowRecord record;
        std::string line;
    };
    // Only -1 becomes an empty field: dave's zeros are written as 0. The flag is written as a
    // signed number, so carol's comes out as -5.
    const Case cases[] = {
        {{"alice", "$6$h", 19000}, "alice:$6$h:19000::::::\n"},
        {{"bob", "!", 19000, 0, 99999, 7, 30, 20000, 0}, "bob:!:19000:0:99999:7:30:20000:0\n"},
        {{"carol", "", -1, -1, -1, -1, -1, -1, static_cast<unsigned long>(-5)},
         "carol::::::::-5\n"},
        {{"dave", "x", 0, 0, 0, 0, 0, 0, 0}, "dave:x:0:0:0:0:0:0:0\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(put_text(c.record), c.line);
        // view() hands out writable pointers and cannot be called on the constant case, hence the
        // copy.
        ShadowRecord copy = c.record;
        const spwd sp = copy.view();
        EXPECT_EQ(shadow_text(sgetspent(c.line.c_str())), shadow_text(&sp)) << c.line;
    }
}

// Records that could not be read back are refused: a line the reader cannot
// parse would end every sequential lookup at that point.
TEST(ShadowPut, RefusesRecordsThatCannotBeReadBack) {
    // The longest password that fits: 1023 - 3 - 7 = 1013 characters. With "u:" before it, seven
    // colons after it and the newline, the line has exactly 1023.
    const std::string fits(1023 - std::string("u:\n").size() - 7, 'p');  // "u:" + ":::::::"
    // A colon or newline inside a text would shift the fields or split the record, and a tab is
    // refused as well. Negative numbers other than -1 are refused, here -2 as lstchg and -100 as
    // expire. The last password is one character too long.
    const ShadowRecord cases[] = {
        {"al:ice", "pw"},
        {"alice", "p:w"},
        {"alice", "pw\n"},
        {"ali\nce", "pw"},
        {"alice", "p\tw"},
        {"alice", "pw", -2},
        {"alice", "pw", -1, -1, -1, -1, -1, -100},
        {"u", fits + "x"},
    };
    for (const auto &record : cases) EXPECT_EQ(put_text(record), "refused") << record.name;
    EXPECT_EQ(put_text({"u", fits}), "u:" + fits + ":::::::\n");
    EXPECT_EQ(put_text({"u", fits}).size(), 1023u);
}

TEST_F(ShadowDbTest, WriteBackChangesAddsAndRemovesKeepingOtherLines) {
    // Root's 0x4a38 is 19000. Writing the record out anew would turn it into decimal, so its
    // survival shows that untouched lines are copied as text.
    const std::string original =
        "root:!:0x4a38:0:99999:7:::\n"
        "alice:$6$old:19100:0:99999:7:::\n"
        "not a record\n"
        "bob:b:19200\n"
        "carol:c:1:2:3\n"
        "+nisuser\n";
    write_file(path, original, 0640);
    open_locked();
    ShadowRecord alice{"alice", "$6$new", 19500, 0, 99999, 7};
    spwd alice_view = alice.view();
    // The same call replaces a record whose name is present and adds one whose name is not.
    ASSERT_EQ(spw_update(&alice_view), 1);
    ShadowRecord dave{"dave", "!", 19600};
    spwd dave_view = dave.view();
    ASSERT_EQ(spw_update(&dave_view), 1);
    ASSERT_EQ(spw_remove("carol"), 1);
    // Removing an unknown name returns 0 and does not stop the write-back that follows.
    EXPECT_EQ(spw_remove("nobody"), 0);
    ASSERT_EQ(spw_close(), 1);
    ASSERT_EQ(spw_unlock(), 1);

    // Alice keeps her place, and the new record goes before the "+nisuser" line, not after it. The
    // line that is no record and bob's short one come back unchanged.
    EXPECT_EQ(read_file(path),
              "root:!:0x4a38:0:99999:7:::\n"
              "alice:$6$new:19500:0:99999:7:::\n"
              "not a record\n"
              "bob:b:19200\n"
              "dave:!:19600::::::\n"
              "+nisuser\n");
    // The backup, named with a trailing "-", holds the file as it was before the change.
    EXPECT_EQ(read_file(path + "-"), original);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // An existing file keeps its own mode; the handle's default of 0400 is for a file that has to
    // be created.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(file_exists(path + ".lock"));
}

TEST_F(ShadowDbTest, RefusedRecordFailsTheWriteBackAndLeavesTheFile) {
    write_file(path, "alice:a:1::::::\n", 0400);
    open_locked();
    ShadowRecord bad{"alice", "new:password"};
    spwd bad_view = bad.view();
    // The update succeeds even with a colon in the password. The record is refused only when close
    // writes it out, so callers have to check the result of close.
    ASSERT_EQ(spw_update(&bad_view), 1);
    EXPECT_EQ(spw_close(), 0);
    EXPECT_EQ(read_file(path), "alice:a:1::::::\n");
    // The failed write-back must not leave its unfinished new file, named with a trailing "+",
    // behind.
    EXPECT_FALSE(file_exists(path + "+"));
}

TEST_F(ShadowDbTest, AbsentFileIsCreatedForRootOnly) {
    open_locked();
    ShadowRecord root{"root", "*", 19000};
    spwd root_view = root.view();
    ASSERT_EQ(spw_update(&root_view), 1);
    // The record is found before anything has been written, so lookups see pending updates. The
    // unset flag shows as -1.
    EXPECT_EQ(shadow_text(spw_locate("root")), "root|*|19000|-1|-1|-1|-1|-1|-1");
    ASSERT_EQ(spw_close(), 1);
    EXPECT_EQ(read_file(path), "root:*:19000::::::\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    // There was no earlier file, so there is nothing to back up.
    EXPECT_FALSE(file_exists(path + "-"));
}

TEST_F(ShadowDbTest, IterationAndEntryDeletion) {
    write_file(path, "a:1:::::::\nb:2:::::::\nc:3:::::::\n");
    open_locked();
    std::string names;
    // The first call after opening gives the first record, and null marks the end.
    for (const spwd *sp = spw_next(); sp != nullptr; sp = spw_next()) names += sp->sp_namp;
    EXPECT_EQ(names, "abc");
    commonio_entry *head = __spw_get_head();
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->line, "a:1:::::::");
    // This takes the entry out of the list but does not release it, so head can still be read
    // below.
    __spw_del_entry(head);
    EXPECT_STREQ(__spw_get_head()->line, "b:2:::::::");
    // The unlinked entry's record stays valid and is no longer the
    // database's to release.
    EXPECT_STREQ(static_cast<spwd *>(head->eptr)->sp_namp, "a");
    // With the entry unlinked, releasing its record falls to the test. The pointer is then
    // cleared, so that the entry does not keep the address of freed memory.
    spw_free(static_cast<spwd *>(head->eptr));
    head->eptr = nullptr;
    ASSERT_EQ(spw_close(), 1);
    EXPECT_EQ(read_file(path), "b:2:::::::\nc:3:::::::\n");
}

TEST_F(ShadowDbTest, SortFollowsThePasswdFile) {
    write_file(dir / "passwd",
               "root:x:0:0:root:/:/bin/sh\nalice:x:1000:1000::/a:/bin/sh\n"
               "bob:x:1001:1001::/b:/bin/sh\n");
    // Zed has no line in the passwd file and goes to the end; the others take the order root,
    // alice, bob from it.
    write_file(path, "bob:b:::::::\nzed:z:::::::\nalice:a:::::::\nroot:r:::::::\n");
    ASSERT_EQ(pw_setdbname((dir / "passwd").c_str()), 1);
    // The order is taken from the passwd database, so that one has to be open when spw_sort is
    // called.
    ASSERT_EQ(pw_open(O_RDONLY), 1);
    open_locked();
    // Success is 0 here, unlike the open, close and lock calls, which return 1.
    EXPECT_EQ(spw_sort(), 0);
    ASSERT_EQ(spw_close(), 1);
    ASSERT_EQ(pw_close(), 1);
    EXPECT_EQ(read_file(path), "root:r:::::::\nalice:a:::::::\nbob:b:::::::\nzed:z:::::::\n");
}

TEST_F(ShadowDbTest, PresenceFollowsForceShadowThenTheFile) {
    write_file(dir / "defs-yes", "FORCE_SHADOW yes\n");
    write_file(dir / "defs-no", "FORCE_SHADOW no\n");
    ASSERT_EQ(setdef_config_file((dir / "defs-yes").c_str()), 0);
    // No shadow file exists yet, so this answer comes from the setting alone.
    EXPECT_TRUE(spw_file_present());
    ASSERT_EQ(setdef_config_file((dir / "defs-no").c_str()), 0);
    EXPECT_FALSE(spw_file_present());
    // With "no" the file decides, and an empty one is enough.
    write_file(path, "");
    EXPECT_TRUE(spw_file_present());
    // The settings file applies to the whole program and the one in use lies in this test's
    // temporary directory, so the default path is set again.
    setdef_config_file(TARVIK_PATH_LOGIN_DEFS);
}

// A line holding a NUL stays one unparsed line, root's line after it stays
// root's record, and a write-back keeps every byte.
TEST_F(ShadowDbTest, LineWithNulStaysApartAndIsWrittenBackWhole) {
    // The text before each NUL would pass for mallory's record.
    char name[] = "bob", password[] = "!";
    const spwd bob = {name, password, 19001, -1, -1, -1, -1, -1, ~0UL};
    for (const std::string &text : files_with_nul("mallory:!:1::::::", "root:*:19000::::::")) {
        SCOPED_TRACE(testing::PrintToString(text));
        write_file(path, text, 0400);
        ASSERT_EQ(spw_lock(), 1);
        // Opened without O_CREAT, as each round has just written the file.
        ASSERT_EQ(spw_open(O_RDWR), 1);
        const spwd *root = spw_locate("root");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->sp_lstchg, 19000);
        EXPECT_EQ(spw_locate("mallory"), nullptr);
        // Adding bob changes the database, so that close has something to write back.
        ASSERT_EQ(spw_update(&bob), 1);
        ASSERT_EQ(spw_close(), 1);
        // The lock has to be free again before the next round takes it.
        ASSERT_EQ(spw_unlock(), 1);
        // A text without a newline at its end gets one, or bob's record would be joined to the
        // last line.
        EXPECT_EQ(read_file(path), with_final_newline(text) + "bob:!:19001::::::\n");
    }
}

}  // namespace
