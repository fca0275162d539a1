// The root and prefix options: argument scanning, a real chroot, the files
// a prefix redirects, and the lookups that answer from the prefixed tree.
// A root or prefix lasts for the process, so each case runs in a child.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/getdef.h"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tarvik/subid.h"
#include "tests/support/args.hpp"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;
using namespace std::string_literals;

// Runs body in a forked child; its test failures (printed there) make it
// end with status 1, which the parent reports with the child's output.
void in_child(const std::function<void()> &body) {
    // GoogleTest records a failure in the memory of the process where it happens, so the parent
    // would miss it; the exit status carries it across. A fatal assertion returns from body alone,
    // and HasFailure still sees it.
    RunResult child = run_in_child([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.out << child.err;
}

// What a set-ID program's user has: real IDs of its own, effective root.
constexpr uid_t kInvoker = 4242;
constexpr gid_t kInvokerGroup = 4343;
// Effective and saved IDs stay 0, so the process keeps root's rights and differs from a plain root
// process just in its real IDs. Both calls need privileges. A failed ASSERT returns from this
// helper, not from the test that called it.
void become_set_id_program() {
    ASSERT_EQ(setresgid(kInvokerGroup, 0, 0), 0);
    ASSERT_EQ(setresuid(kInvoker, 0, 0), 0);
}
// The saved IDs matter as much as the effective ones: a saved user ID left at 0 would let the
// process switch back to root later.
void expect_only_real_ids() {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    ASSERT_EQ(getresuid(&ruid, &euid, &suid), 0);
    ASSERT_EQ(getresgid(&rgid, &egid, &sgid), 0);
    EXPECT_EQ(std::vector<uid_t>({ruid, euid, suid}),
              std::vector<uid_t>({kInvoker, kInvoker, kInvoker}));
    EXPECT_EQ(std::vector<gid_t>({rgid, egid, sgid}),
              std::vector<gid_t>({kInvokerGroup, kInvokerGroup, kInvokerGroup}));
}

// EXPECT_EXIT runs each call in a child of its own, so in_child is not needed here. "--root="
// followed by "--root=/b" shows that an empty value still counts as the first use, and mixed short
// and long spellings count as one option.
TEST(DirectoryOptionTest, CommandLineErrorsEndWithStatusThree) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"prog", "--root"}, "option '--root' requires an argument"},
        {{"prog", "-u", "alice", "-R"}, "option '-R' requires an argument"},
        {{"prog", "--root", "/a", "--root=/b"}, "multiple --root options"},
        {{"prog", "-R", "/a", "--root", "/b"}, "multiple --root options"},
        {{"prog", "--root=/a", "-R", "/b"}, "multiple --root options"},
        {{"prog", "--root=", "--root=/b"}, "multiple --root options"},
        {{"prog", "--root", "relative/dir"}, "invalid chroot path 'relative/dir'"},
        {{"prog", "--root="}, "invalid chroot path ''"},
    };
    for (Case &c : cases) {
        Args args(c.args);
        // The message goes into the pattern unescaped, so a new case must not hold characters with
        // a meaning in regular expressions. The anchors make sure that nothing else is printed.
        EXPECT_EXIT(process_root_flag("-R", args.argc(), args.argv()), ::testing::ExitedWithCode(3),
                    std::string("^tarvik-test: ") + c.message + "\n$")
            << c.args.back();
    }
    Args prefix({"prog", "--prefix", "/a", "-P", "/b"});
    EXPECT_EXIT(process_prefix_flag("-P", prefix.argc(), prefix.argv()),
                ::testing::ExitedWithCode(3), "^tarvik-test: multiple --prefix options\n$");
    Args last({"prog", "--prefix"});
    EXPECT_EXIT(process_prefix_flag("-P", last.argc(), last.argv()), ::testing::ExitedWithCode(3),
                "^tarvik-test: option '--prefix' requires an argument\n$");
    Args relative({"prog", "--prefix=mnt"});
    EXPECT_EXIT(process_prefix_flag("-P", relative.argc(), relative.argv()),
                ::testing::ExitedWithCode(3), "^tarvik-test: prefix must be an absolute path\n$");
    // One character more than leaves room for "//system/etc/gshadow" in a
    // database's 1023-character file name.
    Args too_long({"prog", "--prefix=/" + std::string(1003, 'p')});
    // The slash and 1003 letters make 1004 characters; with the 20 of "//system/etc/gshadow" that
    // is 1024, one too many.
    EXPECT_EXIT(process_prefix_flag("-P", too_long.argc(), too_long.argv()),
                ::testing::ExitedWithCode(3),
                "^tarvik-test: prefix too long: its file names must fit in 1023 characters\n$");
}

TEST(DirectoryOptionTest, LongestPrefixKeepsEveryNameWhole) {
    in_child([] {
        // The slash and 1002 letters make 1003 characters, and 1003 + 20 = 1023 just fits. The
        // subuid name is one character shorter, so gshadow is the tighter check of the two.
        const std::string prefix = "/" + std::string(1002, 'p');
        Args args({"prog", "--prefix", prefix});
        ASSERT_STREQ(process_prefix_flag("-P", args.argc(), args.argv()), prefix.c_str());
        EXPECT_EQ(sgr_dbname(), prefix + "//system/etc/gshadow");
        EXPECT_EQ(sub_uid_dbname()->filename, prefix + "//system/etc/subuid");
    });
}

TEST(DirectoryOptionTest, NoOptionChangesNothing) {
    in_child([] {
        // Look-alikes are not the option, and nothing is given up.
        Args args({"prog", "--rooted", "-r", "x", "--prefixes", "--", "--root-dir=/x"});
        process_root_flag("-R", args.argc(), args.argv());
        EXPECT_STREQ(process_prefix_flag("-P", args.argc(), args.argv()), "");
        // An empty prefix and "/" both mean the running system, and both come back as an empty
        // string. An empty root, in contrast, is refused as an invalid path. Repeated calls in one
        // process are fine here, as "multiple" is judged within one argument list.
        Args empty({"prog", "--prefix="}), slash({"prog", "-P", "/"});
        EXPECT_STREQ(process_prefix_flag("-P", empty.argc(), empty.argv()), "");
        EXPECT_STREQ(process_prefix_flag("-P", slash.argc(), slash.argv()), "");
        EXPECT_STREQ(pw_dbname(), TARVIK_PATH_PASSWD);
        EXPECT_STREQ(spw_dbname(), TARVIK_PATH_SHADOW);
        // Enumeration has no fallback: without a prefix it yields null, while the lookups by name
        // or number go to the running system.
        EXPECT_EQ(prefix_getpwent(), nullptr);
    });
}

TEST(DirectoryOptionTest, RootChangesIntoTheDirectory) {
    TempDir dir;
    write_file(dir / "marker", "inside\n");
    in_child([&] {
        Args args({"prog", "-R", dir.path(), "alice"});
        process_root_flag("-R", args.argc(), args.argv());
        EXPECT_EQ(read_file("/marker"), "inside\n");
        // chroot alone leaves the working directory where it was, possibly outside the new root.
        // Finding "/" here shows that the directory was changed as well.
        char cwd[64];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_STREQ(cwd, "/");
        // The arguments stay for the program's own parser.
        EXPECT_EQ(args.texts[1], "-R");
    });
}

// True when a user without privileges may walk down to the directory.
bool open_to_everyone(const std::string &path) {
    // Cuts one component per round: "/tmp/x/open", "/tmp/x", "/tmp", then the empty string, which
    // ends the loop, so "/" itself is not examined. The path must be absolute: once no slash is
    // left, substr would return the same string again and the loop would not end.
    for (std::string at = path; !at.empty(); at = at.substr(0, at.rfind('/'))) {
        struct stat st;
        // On a directory, the execute bit for others is the right to pass through it. A failing
        // stat counts as closed.
        if (stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

TEST(DirectoryOptionTest, RootGivesUpSetIdPrivilegesFirst) {
    TempDir dir;
    // The real user has to pass through this directory once the privileges are gone, otherwise the
    // failure would be "Permission denied" rather than the refused chroot.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    make_dirs(dir / "open", 0755);
    if (!open_to_everyone(dir / "open"))
        GTEST_SKIP() << "the temporary directory is closed to other users: " << dir.path();
    in_child([&] {
        // Only the superuser may chroot: with the real IDs taken first, the
        // open directory is reached but cannot become the root.
        become_set_id_program();
        Args args({"prog", "--root=" + dir / "open"});
        // With root's rights kept, the chroot would succeed and the call would return, which fails
        // this check. It runs inside in_child because the changed IDs must not reach the later
        // tests.
        EXPECT_EXIT(
            process_root_flag("-R", args.argc(), args.argv()), ::testing::ExitedWithCode(3),
            "^tarvik-test: unable to chroot to directory .*/open: Operation not permitted\n$");
    });
}

TEST(DirectoryOptionTest, PrefixInASetIdProgramGivesUpItsPrivileges) {
    TempDir dir;
    in_child([&] {
        become_set_id_program();
        Args args({"prog", "--prefix", dir.path()});
        // This compares pointers, not text: the result points into the argument itself, so it is
        // good just as long as the argument strings live.
        EXPECT_EQ(process_prefix_flag("-P", args.argc(), args.argv()), args.texts[2].c_str());
        expect_only_real_ids();
    });
    // Without set-ID privileges there is nothing to give up.
    in_child([&] {
        Args args({"prog", "--prefix", dir.path()});
        process_prefix_flag("-P", args.argc(), args.argv());
        EXPECT_EQ(geteuid(), 0u);
    });
}

class PrefixTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialized in the order of
    // declaration.
    std::string etc = dir / "system/etc";

    // Two sets of accounts with no name in common: the running system has alice and staff, the
    // prefixed tree has carol, dave and users. A name in an answer therefore tells which side it
    // came from.
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        write_file(TARVIK_PATH_PASSWD, "alice:x:5000:5000::/:/bin/sh\n");
        write_file(TARVIK_PATH_GROUP, "staff:x:6000:\n");
        write_file(TARVIK_PATH_SHADOW, "alice:platform:19000:0:99999:7:::\n");
        make_dirs(etc);
        // The s suffix keeps the text after the embedded NUL; a plain literal would end the file
        // in the middle of hidden's line. dave's line has no newline at its end and must still be
        // read.
        write_file(etc + "/passwd",
                   "carol:x:7000:7100:Carol:/home/carol:/bin/sh\n"
                   "broken:x:notanumber:1::/:/bin/sh\n"
                   "hidden:x:7001:7100::/:/bin/sh\0tail\n"
                   "dave:x:7002:7100::/:/bin/sh"s);
        // The second group has a name made of digits: 4294967296 is 2^32, one more than the
        // largest 32-bit number, and would become 0 if cut to 32 bits.
        write_file(etc + "/group",
                   "users:x:7100:carol,dave\n"
                   "4294967296:x:7101:\n");
        write_file(etc + "/shadow", "carol:prefixed:19000:0:99999:7:::\n");
        write_file(etc + "/login.defs", "UID_MIN 1000\nUID_MAX 1030\n");
    }

    void with_prefix(const std::function<void()> &body) {
        in_child([&] {
            Args args({"prog", "--prefix=" + dir.path()});
            // "--prefix=" has 9 characters, so the result must point just behind the equals sign
            // of the same argument. If this fails, the child returns before body runs against the
            // wrong files.
            ASSERT_EQ(process_prefix_flag("-P", args.argc(), args.argv()),
                      args.texts[1].c_str() + 9);
            body();
        });
    }
};

TEST_F(PrefixTest, RedirectsEveryFileBelowThePrefix) {
    with_prefix([&] {
        // The double slash comes from joining the prefix, a slash and the absolute default path.
        // gshadow, subuid and subgid are not created in the tree; their names are checked without
        // opening them.
        const std::string base = dir.path() + "//system/etc/";
        EXPECT_EQ(pw_dbname(), base + "passwd");
        EXPECT_EQ(gr_dbname(), base + "group");
        EXPECT_EQ(sgr_dbname(), base + "gshadow");
        EXPECT_EQ(spw_dbname(), base + "shadow");
        EXPECT_EQ(sub_uid_dbname()->filename, base + "subuid");
        EXPECT_EQ(sub_gid_dbname()->filename, base + "subgid");
        EXPECT_STREQ(getdef_str("UID_MAX"), "1030");
    });
}

TEST_F(PrefixTest, LookupsAnswerFromThePrefixedFiles) {
    with_prefix([&] {
        passwd *carol = prefix_getpwnam("carol");
        ASSERT_NE(carol, nullptr);
        // The tree's own records, as its files hold them.
        EXPECT_STREQ(carol->pw_gecos, "Carol");
        EXPECT_STREQ(carol->pw_dir, "/home/carol");
        EXPECT_STREQ(prefix_getpwuid(7002)->pw_name, "dave");
        // Neither the running system's accounts nor a line cut at a NUL.
        for (const char *name : {"alice", "root", "broken", "hidden"})
            EXPECT_EQ(prefix_getpwnam(name), nullptr) << name;
        // UID 0 belongs to the running system's root, and 7001 to the line with the NUL, which is
        // dropped whole instead of being used up to the cut.
        EXPECT_EQ(prefix_getpwuid(0), nullptr);
        EXPECT_EQ(prefix_getpwuid(7001), nullptr);

        EXPECT_STREQ(prefix_getgrgid(7100)->gr_mem[1], "dave");
        EXPECT_EQ(prefix_getgrnam("staff"), nullptr);
        EXPECT_STREQ(prefix_getspnam("carol")->sp_pwdp, "prefixed");
        EXPECT_EQ(prefix_getspnam("alice"), nullptr);
    });
}

TEST_F(PrefixTest, GroupByNumberOrNameIsTheCallersCopy) {
    with_prefix([&] {
        // "7100" matches by number. "4294967296" does not fit a group ID and so is found by its
        // name. "6000" and "system" exist in the running system alone, so they must not be found.
        struct Case {
            const char *text;
            const char *group;
        } cases[] = {{"7100", "users"},
                     {"users", "users"},
                     {"4294967296", "4294967296"},
                     {"6000", nullptr},
                     {"system", nullptr}};
        for (const Case &c : cases) {
            group *found = prefix_getgr_nam_gid(c.text);
            if (c.group == nullptr) {
                EXPECT_EQ(found, nullptr) << c.text;
                continue;
            }
            ASSERT_NE(found, nullptr) << c.text;
            EXPECT_STREQ(found->gr_name, c.group);
            // Another lookup must not touch it, and freeing it must be safe.
            prefix_getgrgid(7101);
            EXPECT_STREQ(found->gr_name, c.group);
            gr_free(found);
        }
        EXPECT_EQ(prefix_getgr_nam_gid(nullptr), nullptr);
    });
}

TEST_F(PrefixTest, EnumerationWalksThePrefixedFiles) {
    with_prefix([&] {
        std::vector<std::string> names;
        prefix_setpwent();
        while (passwd *pw = prefix_getpwent()) names.emplace_back(pw->pw_name);
        prefix_setgrent();
        while (group *gr = prefix_getgrent()) names.emplace_back(gr->gr_name);
        // carol and dave come from the first walk and the two groups from the second, in file
        // order. The malformed line and the one with a NUL are passed over without ending the
        // walk.
        EXPECT_EQ(names, (std::vector<std::string>{"carol", "dave", "users", "4294967296"}));
        prefix_endpwent();
        prefix_endgrent();
        // A finished walk stays finished until the next prefix_setpwent, unlike the C library's
        // getpwent, which would start again from the top.
        EXPECT_EQ(prefix_getpwent(), nullptr);
        EXPECT_EQ(prefix_getgrent(), nullptr);
    });
}

TEST_F(PrefixTest, NewIdsComeFromTheTreesOwnAccounts) {
    // The running system's Android IDs (1000 to 1021) are not the tree's.
    write_file(etc + "/passwd", "first:x:1000:1000::/:/bin/sh\nsecond:x:1001:1001::/:/bin/sh\n");
    with_prefix([] {
        ASSERT_EQ(pw_open(O_RDONLY), 1);
        uid_t uid = 0;
        // The range is 1000 to 1030 from the tree's login.defs, and the tree uses 1000 and 1001,
        // which leaves 1002. If the Android IDs counted, the answer would lie above 1021.
        EXPECT_EQ(find_new_uid(false, &uid, nullptr), 0);
        EXPECT_EQ(uid, 1002u);
        pw_close();
    });
}

TEST_F(PrefixTest, WithoutAPrefixTheRunningSystemAnswers) {
    passwd *alice = prefix_getpwnam("alice");
    ASSERT_NE(alice, nullptr);
    // The file gives alice "/" as home, but the running system's lookup answers "/data/local";
    // records from a prefixed tree keep their fields as written.
    EXPECT_STREQ(alice->pw_dir, "/data/local");
    EXPECT_STREQ(prefix_getpwuid(1000)->pw_name, "system");
    EXPECT_EQ(prefix_getpwnam("carol"), nullptr);
    EXPECT_STREQ(prefix_getgrnam("staff")->gr_name, "staff");
    EXPECT_STREQ(prefix_getspnam("alice")->sp_pwdp, "platform");
    // The caller owns this copy without a prefix too, so it has to be freed the same way.
    group *staff = prefix_getgr_nam_gid("6000");
    ASSERT_NE(staff, nullptr);
    EXPECT_STREQ(staff->gr_name, "staff");
    gr_free(staff);
}

}  // namespace
