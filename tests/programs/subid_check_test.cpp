// subid-check end to end in the sandbox root: small broken files and the
// exact lines it prints for them, its exit statuses, and its JSON read back.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/colliding_names.hpp"
#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;

const std::string kSubuid = TARVIK_PATH_SUBUID;
const std::string kSubgid = TARVIK_PATH_SUBGID;
const std::string kSkip = "; the programs skip the line";

// A run of subid-check with its output discarded, for what it costs: its
// wait status and resource usage.
struct QuietRun {
    int status = -1;
    rusage usage{};
    double cpu_seconds() const {
        auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
};

QuietRun run_quietly(std::vector<std::string> args) {
    args.insert(args.begin(), bin_path("subid-check"));
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    QuietRun run;
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        // Blocks the address sanitizer holds back after they are freed
        // are not the program's memory.
        const char *asan = getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") +
                                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && dup2(null, STDOUT_FILENO) >= 0) execv(argv[0], argv.data());
        _exit(127);
    }
    if (wait4(pid, &run.status, 0, &run.usage) != pid) run.status = -1;
    return run;
}

class SubidCheckTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string file = dir / "subuid";

    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        // Prefixed names: the device's own lookups see these accounts.
        write_file(TARVIK_PATH_PASSWD,
                   "system_alice:x:5000:5000::/:/bin/sh\nsystem_bob:x:5001:5001::/:/bin/sh\n"
                   // An application's UID in the file too: counted once.
                   "system_carol:x:12345:12345::/:/bin/sh\n");
        write_file(TARVIK_PATH_GROUP, "staff:x:6000:system_alice\n");
    }
    static RunResult check(std::vector<std::string> args) {
        args.insert(args.begin(), bin_path("subid-check"));
        return run_program(args);
    }
    // The lines expected for `file`, each given without the file name.
    std::string lines(const std::vector<std::string> &findings) const {
        std::string text;
        for (const auto &finding : findings) text += file + ":" + finding + "\n";
        return text;
    }
};

struct Case {
    const char *what;
    std::string content;
    std::vector<std::string> expected;  // "LINE: OWNER: message"
};

// Each file holds the fault beside lines that are right, so that a check
// which reports too much fails as well as one that misses it.
TEST_F(SubidCheckTest, ReportsEachBrokenFileExactly) {
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {"a clean file",
         "system_alice:100000:65536\nsystem_bob:165536:65536\nu0_a5:300000:10\n",
         {}},
        {"overlaps, duplicates and an owner's own overlap",
         "system_alice:100000:65536\nsystem_bob:150000:65536\nsystem_alice:100000:65536\nsystem_"
         "alice:120000:10\n",
         {"2: system_bob: range 150000-215535 overlaps line 1 (system_alice 100000-165535)",
          "3: system_alice: same range as line 1",
          "4: system_alice: range 120000-120009 overlaps line 1 (system_alice 100000-165535) of "
          "the same "
          "account"}},
        {"ranges that share only their last ID overlap",
         "system_alice:100000:10\nsystem_bob:100009:10\n",
         {"2: system_bob: range 100009-100018 overlaps line 1 (system_alice 100000-100009)"}},
        {"of ranges that reach equally far, the first is named",
         "system_alice:100000:10\nsystem_bob:100005:5\nsystem_alice:100008:1\n",
         {"2: system_bob: range 100005-100009 overlaps line 1 (system_alice 100000-100009)",
          "3: system_alice: range 100008-100008 overlaps line 1 (system_alice 100000-100009) of "
          "the same "
          "account"}},
        {"an overlap with a range further down is reported among its line's problems",
         "system_bob:100005:10:x\nsystem_alice:100000:10\nzed:100020:5\n",
         {"1: system_bob: the programs ignore the text after the count (\":x\")",
          "1: system_bob: range 100005-100014 overlaps line 2 (system_alice 100000-100009)",
          "3: zed: no account has this name"}},
        {"the same range under two owners is an overlap, not a duplicate",
         "system_alice:100000:10\nsystem_bob:100000:10\n",
         {"2: system_bob: range 100000-100009 overlaps line 1 (system_alice 100000-100009)"}},
        {"a UID and the name of its account are one owner",
         "system_alice:200000:10\n5000:200005:10\n",
         {"2: 5000: the owner is a UID; subid-list and other readers that match owners by name "
          "do not find this range (UID 5000 is system_alice)",
          "2: 5000: range 200005-200014 overlaps line 1 (system_alice 200000-200009) of the same "
          "account"}},
        {"lines the programs skip",
         "system_alice:100000:10\n\n   \n# ranges of the build "
         "farm\n+\n-system_bob:1:2\nsystem_bob:165536:5\r\n"
         "system_bob:165536:5 "
         "\nsystem_bob:165536\nsystem_bob::5\n:1:2\nsystem_bob:12ab:5\nsystem_bob:1:"
         "99999999999999999999\n" +
             std::string(1100, 'x') + ":1:2\n",
         {"2: blank line; the programs skip it", "3: blank line; the programs skip it",
          "4: # ranges of the build farm: comment line; the programs skip it, since this "
          "format has no comments",
          "5: +: the line begins with '+', so the programs take it for a NIS line and skip it",
          "6: -system_bob: the line begins with '-', so the programs take it for a NIS line and "
          "skip "
          "it",
          "7: system_bob: the line ends in a carriage return (a DOS line end)" + kSkip,
          "8: system_bob: the line ends in a blank" + kSkip,
          "9: system_bob: not an owner:start:count line" + kSkip,
          "10: system_bob: the start is empty" + kSkip, "11: the owner is empty" + kSkip,
          "12: system_bob: start \"12ab\" is not a number the programs accept" + kSkip,
          "13: system_bob: count \"99999999999999999999\" is not a number the programs accept" +
              kSkip,
          "14: " + std::string(1100, 'x') +
              ": line of 1104 characters; the programs skip lines of 1024 or more"}},
        {"a NUL byte, wherever it stands",
         "system_alice:100000:10" + nul + "junk\nsystem_bob:200000:10\n",
         {"1: system_alice: the line holds a NUL byte; the programs skip it"}},
        {"lines the programs read differently from their text",
         "system_alice:0x186a0:10\nsystem_alice:010:5\nsystem_bob: "
         "300000:10\nsystem_bob:400000:10:comment\n#system_carol:500000:5\n",
         {"1: system_alice: start \"0x186a0\" is read as 100000 (hexadecimal)",
          "2: system_alice: start \"010\" is read as 8 (octal)",
          "3: system_bob: start \" 300000\" is read as 300000",
          "4: system_bob: the programs ignore the text after the count (\":comment\")",
          "5: #system_carol: comment line, but the programs read it as a range of owner "
          "\"#system_carol\"",
          "5: #system_carol: no account has this name"}},
        {"owners that are no account",
         "zed:100000:10\n7777:200000:10\nsystem_alice :300000:10\n",
         {"1: zed: no account has this name",
          "2: 7777: the owner is a UID; subid-list and other readers that match owners by name "
          "do not find this range",
          "2: 7777: no account has UID 7777", "3: system_alice : no account has this name"}},
        {"ranges that hold nothing or reach past the last ID",
         "system_alice:100000:0\nsystem_alice:4294967290:10\nsystem_bob:4294967295:1\nsystem_bob:1:"
         "-1\n",
         {"1: system_alice: the count is 0, so the range holds no IDs",
          "2: system_alice: range 4294967290-4294967299 reaches past 4294967294, the highest ID",
          "2: system_alice: range 4294967290-4294967299 overlaps line 4 (system_bob "
          "1-18446744073709551615)",
          "3: system_bob: range 4294967295-4294967295 reaches past 4294967294, the highest ID",
          "3: system_bob: range 4294967295-4294967295 overlaps line 4 (system_bob "
          "1-18446744073709551615) of "
          "the same account",
          "4: system_bob: count \"-1\" is read as 18446744073709551615",
          "4: system_bob: range 1-18446744073709551615 reaches past 4294967294, the highest ID",
          "4: system_bob: range 1-18446744073709551615 covers the UID of daemon (1) and 21209 "
          "other account UIDs"}},
        {"ranges over the IDs of accounts",
         "system_alice:0:100\nsystem_bob:1000:10\nsystem_bob:4990:20\nsystem_alice:15000:1\nsystem_"
         "bob:12340:10\n",
         {"1: system_alice: range 0-99 covers the UID of root (0) and 2 other account UIDs",
          "2: system_bob: range 1000-1009 covers the UID of system (1000) and 9 other account UIDs",
          "3: system_bob: range 4990-5009 covers the UID of system_alice (5000) and 9 other "
          "account UIDs",
          "4: system_alice: range 15000-15000 covers the UID of u0_a5000 (15000)",
          "5: system_bob: range 12340-12349 covers the UID of u0_a2340 (12340) and 9 other account "
          "UIDs"}},
        {"control characters in an owner are shown, not sent to the terminal",
         // ESC [, then CSI as UTF-8 and as a raw byte; other UTF-8 is kept.
         "al\x1b[2Jice:100000:10\nal\xc2\x9b"
         "2Jice:200000:10\nbo\x9b"
         "2Jb:300000:10\n"
         "caf\xc3\xa9:400000:10\n",
         {"1: al\\x1b[2Jice: no account has this name",
          "2: al\\xc2\\x9b2Jice: no account has this name",
          "3: bo\\x9b2Jb: no account has this name", "4: caf\xc3\xa9: no account has this name"}},
        {"no newline at the end",
         "system_alice:100000:10\nsystem_bob:200000:10",
         {"2: the file does not end in a newline; some readers drop its last line"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.content);
        RunResult r = check({file});
        EXPECT_EQ(r.out, lines(c.expected));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code(), c.expected.empty() ? 0 : 1);
        EXPECT_EQ(read_file(file), c.content);
    }
}

// The suite reads names in the system's account file that lack "system_",
// and files without a final newline, which the device's own lookups skip:
// such an owner is an account to the suite alone, reported on each of its
// lines. Owners the device finds, in the fixed table, a partition's file
// under its prefix or by its rules, are not reported, nor is the UID of
// such an account, which needs no lookup.
TEST_F(SubidCheckTest, OwnersTheDeviceCannotSee) {
    const std::string vendor = TARVIK_PATH_VENDOR_PASSWD;
    make_dirs(vendor.substr(0, vendor.rfind('/')));
    const std::string accounts = read_file(TARVIK_PATH_PASSWD) +
                                 "alice:x:5100:5100::/:/bin/sh\n"
                                 "vendor_gone:x:5101:5101::/:/bin/sh\n"
                                 "vendor_both:x:5102:5102::/:/bin/sh\n"
                                 "u0_a7:x:5103:5103::/:/bin/sh\n"
                                 "root:x:5104:5104::/:/bin/sh\n";
    const std::string vendor_accounts =
        "vendor_v:x:6100:6100::/:/bin/sh\nvendor_both:x:6101:6101::/:/bin/sh\n";
    const std::string content =
        "system_alice:100000:10\nalice:200000:10\nvendor_gone:300000:10\nvendor_both:400000:10\n"
        "u0_a7:500000:10\nroot:600000:10\nvendor_v:700000:10\n5100:800000:10\nalice:900000:10\n";
    const std::string unprefixed =
        "the device's own lookups do not see this account: names in /system/etc/passwd need "
        "the prefix system_";
    const std::string ignored =
        "the device ignores /system/etc/passwd: it does not end in a newline";
    const std::string uid =
        "8: 5100: the owner is a UID; subid-list and other readers that "
        "match owners by name do not find this range (UID 5100 is alice)";
    struct Layout {
        const char *what;
        std::string system, vendor;
        std::vector<std::string> expected;
    };
    const std::vector<Layout> layouts = {
        {"names without the prefix",
         accounts,
         vendor_accounts,
         {"2: alice: " + unprefixed, "3: vendor_gone: " + unprefixed, uid,
          "9: alice: " + unprefixed}},
        {"the system's file without a final newline",
         accounts.substr(0, accounts.size() - 1),
         vendor_accounts,
         {"1: system_alice: " + ignored, "2: alice: " + ignored, "2: alice: " + unprefixed,
          "3: vendor_gone: " + ignored, "3: vendor_gone: " + unprefixed, uid,
          "9: alice: " + ignored, "9: alice: " + unprefixed}},
        // vendor_both is left with its line in the system's file.
        {"a partition's file without a final newline",
         accounts,
         vendor_accounts.substr(0, vendor_accounts.size() - 1),
         {"2: alice: " + unprefixed, "3: vendor_gone: " + unprefixed,
          "4: vendor_both: " + unprefixed,
          "7: vendor_v: the device ignores /vendor/etc/passwd: it does not end in a newline", uid,
          "9: alice: " + unprefixed}},
    };
    write_file(file, content);
    for (const auto &layout : layouts) {
        SCOPED_TRACE(layout.what);
        write_file(TARVIK_PATH_PASSWD, layout.system);
        write_file(vendor, layout.vendor);
        RunResult r = check({file});
        EXPECT_EQ(r.out, lines(layout.expected));
        EXPECT_EQ(r.exit_code(), 1);
    }

    // The codes, and the record's range, in JSON.
    write_file(TARVIK_PATH_PASSWD, layouts[1].system);
    write_file(file, "alice:200000:10\n");
    auto document = nlohmann::json::parse(check({"--json", file}).out);
    ASSERT_EQ(document.size(), 2u);
    EXPECT_EQ(document[0]["owner"], "alice");
    EXPECT_EQ(document[0]["start"], 200000);
    EXPECT_EQ(document[0]["count"], 10);
    EXPECT_EQ(document[0]["problem"], "device-no-newline");
    EXPECT_EQ(document[0]["message"], ignored);
    EXPECT_EQ(document[1]["problem"], "device-unprefixed");
    EXPECT_EQ(document[1]["message"], unprefixed);

    // Owners are users with -g too: the group files do not decide what the
    // device sees of them.
    write_file(TARVIK_PATH_PASSWD, accounts);
    write_file(TARVIK_PATH_GROUP, "system_staff:x:6000:");
    write_file(file, "system_alice:100000:10\nalice:200000:10\n");
    EXPECT_EQ(check({"-g", file}).out, lines({"2: alice: " + unprefixed}));
}

// Owners of both files are users; what a subgid range must not cover is
// the GIDs of groups, not the UIDs of users, and Android's group-only
// blocks of its applications.
TEST_F(SubidCheckTest, GroupRangesAreCheckedAgainstGroups) {
    write_file(TARVIK_PATH_PASSWD,
               read_file(TARVIK_PATH_PASSWD) + "system_dave:x:6001:6001::/:/bin/sh\n");
    const std::string content = "system_alice:6000:2\nstaff:300000:10\nsystem_alice:19999:2\n";
    write_file(kSubuid, content);
    write_file(kSubgid, content);
    EXPECT_EQ(check({}).out,
              kSubuid + ":1: system_alice: range 6000-6001 covers the UID of system_dave (6001)\n" +
                  kSubuid + ":2: staff: no account has this name\n" + kSubuid +
                  ":3: system_alice: range 19999-20000 covers the UID of u0_a9999 (19999)\n");
    EXPECT_EQ(
        check({"-g"}).out,
        kSubgid + ":1: system_alice: range 6000-6001 covers the GID of group staff (6000)\n" +
            kSubgid + ":2: staff: no account has this name\n" + kSubgid +
            ":3: system_alice: range 19999-20000 covers the GID of group u0_a9999 (19999) and 1 "
            "other group GID\n");
}

// Another Android user's applications run as N*100000 + 10000 and up:
// fourteen default grants from 100000 reach user 10's. Reported as its own
// problem only where that user exists, and once for a range that reaches
// it, naming the user; a directory that cannot be read is said once.
TEST_F(SubidCheckTest, RangesReachingAnExistingAndroidUser) {
    // Accounts of the file inside user 10's IDs count for that user alone.
    write_file(TARVIK_PATH_PASSWD,
               read_file(TARVIK_PATH_PASSWD) + "system_erin:x:1010005:1010005::/:/bin/sh\n");
    std::string content;
    for (int grant = 0; grant < 15; ++grant)
        content += "u0_a5:" + std::to_string(100000 + grant * 65536) + ":65536\n";
    content += "system_alice:1010005:1\n";
    write_file(kSubuid, content);
    write_file(kSubgid, content);

    const std::string users = sandbox_root() + "/data/user";
    // Without the user, its IDs are no account but where the file says so.
    RunResult alone = check({});
    EXPECT_EQ(
        alone.out,
        kSubuid + ":14: u0_a5: range 951968-1017503 covers the UID of system_erin (1010005)\n" +
            kSubuid +
            ":16: system_alice: range 1010005-1010005 covers the UID of system_erin (1010005)\n" +
            kSubuid +
            ":16: system_alice: range 1010005-1010005 overlaps line 14 (u0_a5 951968-1017503)\n");
    EXPECT_EQ(alone.err, "");
    EXPECT_EQ(alone.exit_code(), 1);

    // User 0's entry, and names that are no user (or one whose IDs would
    // lie past the last ID, however long the number), are not other users;
    // nor is a number that names a file or a dangling link (lines 11 to
    // 14 reach users 8 and 9).
    for (const char *entry : {"0", "10", "010", "tmp", "12x", "42950", "184467440737095516170"})
        make_dirs(users + "/" + entry);
    write_file(users + "/9", "");
    ASSERT_EQ(symlink("nowhere", (users + "/8").c_str()), 0);
    RunResult uids = check({});
    EXPECT_EQ(
        uids.out,
        kSubuid +
            ":14: u0_a5: range 951968-1017503 reaches into the IDs of Android user 10: the "
            "UID of u10_system (1001000) and 7511 other UIDs of that user\n" +
            kSubuid +
            ":15: u0_a5: range 1017504-1083039 reaches into the IDs of Android user 10: the "
            "UID of u10_a7504 (1017504) and 2495 other UIDs of that user\n" +
            kSubuid +
            ":16: system_alice: range 1010005-1010005 reaches into the IDs of Android user 10: the "
            "UID of system_erin (1010005) of that user\n" +
            kSubuid +
            ":16: system_alice: range 1010005-1010005 overlaps line 14 (u0_a5 951968-1017503)\n");
    EXPECT_EQ(uids.err, "");
    EXPECT_EQ(uids.exit_code(), 1);
    // Groups also have the cache and ext blocks.
    RunResult gids = check({"-g", "--json"});
    auto document = nlohmann::json::parse(gids.out);
    ASSERT_EQ(document.size(), 4u);
    EXPECT_EQ(document[1]["line"], 15);
    EXPECT_EQ(document[1]["problem"], "android-user");
    EXPECT_EQ(document[1]["start"], 1017504);
    EXPECT_EQ(document[1]["message"],
              "range 1017504-1083039 reaches into the IDs of Android user 10: the GID of group "
              "u10_a7504 (1017504) and 32495 other GIDs of that user");

    // A directory reached through a link is a user: one line for a range
    // over both users' whole blocks.
    make_dirs(users + "/eleven");
    ASSERT_EQ(symlink("eleven", (users + "/11").c_str()), 0);
    write_file(kSubuid, "system_alice:1000000:200000\n");
    EXPECT_EQ(
        check({}).out,
        kSubuid +
            ":1: system_alice: range 1000000-1199999 reaches into the IDs of 2 Android users, 10 "
            "to 11: the UID of u10_system (1001000) and 40015 other UIDs of those users\n");

    // A file where the directory should be: said once, and user 0 alone
    // is checked, but the check was not whole.
    remove_tree(users);
    write_file(users, "");
    write_file(kSubuid, content);
    RunResult unreadable = check({});
    EXPECT_EQ(unreadable.out, alone.out);
    EXPECT_EQ(unreadable.err, "subid-check: cannot list the Android users in " + users + ": " +
                                  strerror(ENOTDIR) + "; only user 0 is checked\n");
    EXPECT_EQ(unreadable.exit_code(), 2);
}

// Users are counted by a search over the users reached; the ends may be
// reached in part, and the last possible user's IDs run past the last ID.
// However many users a range reaches, it is one line: 42,949 users once
// made a line each for every range.
TEST_F(SubidCheckTest, ARangeOverManyAndroidUsersIsOneLine) {
    const std::string users = sandbox_root() + "/data/user";
    std::vector<int> many;
    for (int user = 1; user <= 300; ++user) many.push_back(user);
    struct Span {
        const char *what;
        std::vector<int> users;
        std::string range;  // start:count
        std::string message;
    };
    const std::vector<Span> spans = {
        {"both ends in part",
         {10, 11, 12},
         "1015000:195011",
         "range 1015000-1210010 reaches into the IDs of 3 Android users, 10 to 12: the UID of "
         "u10_a5000 (1015000) and 35026 other UIDs of those users"},
        {"the last user reached in no ID of its own",
         {10, 11},
         "1050000:51000",
         "range 1050000-1100999 reaches into the IDs of Android user 10: the UID of u10_i0 "
         "(1090000) and 9999 other UIDs of that user"},
        {"the only user in the span reached in no ID", {12}, "1050000:150501", ""},
        {"the last user, in part",
         {1, 42949},
         "100000:4294867295",
         "range 100000-4294967294 reaches into the IDs of 2 Android users, 1 to 42949: the UID "
         "of u1_system (101000) and 30015 other UIDs of those users"},
        {"hundreds of users", many, "150000:29860000",
         "range 150000-30009999 reaches into the IDs of 300 Android users, 1 to 300: the UID of "
         "u1_i0 (190000) and 5972391 other UIDs of those users"},
    };
    for (const auto &span : spans) {
        SCOPED_TRACE(span.what);
        remove_tree(users);
        for (int user : span.users) make_dirs(users + "/" + std::to_string(user));
        write_file(kSubuid, "u0_a5:" + span.range + "\n");
        RunResult r = check({});
        EXPECT_EQ(r.out, span.message.empty() ? "" : kSubuid + ":1: u0_a5: " + span.message + "\n");
        EXPECT_EQ(r.exit_code(), span.message.empty() ? 0 : 1);
    }
}

// On a device /data/user is root's alone: a check run by anyone else could
// not see the other users, and must not look like a clean file.
TEST_F(SubidCheckTest, AndroidUsersThatCannotBeListedAreTrouble) {
    const std::string users = sandbox_root() + "/data/user";
    make_dirs(users + "/10");
    ASSERT_EQ(chmod(users.c_str(), 0700), 0);
    write_file(kSubuid, "system_alice:100000:10\n");
    auto as_nobody = [](std::vector<std::string> args) {
        args.insert(args.begin(), bin_path("subid-check"));
        return run_in_child([&] {
            std::vector<char *> argv;
            for (auto &arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                return 125;
            execv(argv[0], argv.data());
            return 127;
        });
    };
    const std::string said = "cannot list the Android users in " + users + ": " + strerror(EACCES) +
                             "; only user 0 is checked";
    RunResult text = as_nobody({});
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "subid-check: " + said + "\n");
    EXPECT_EQ(text.exit_code(), 2);

    // First in the array, an object of its own problem, and nothing but
    // the file and the message apply to it.
    RunResult json = as_nobody({"--json"});
    EXPECT_EQ(json.exit_code(), 2);
    const auto unchecked = nlohmann::json::parse(R"({"file": ")" + kSubuid +
                                                 R"(", "line": null, "owner": null,
        "start": null, "count": null, "problem": "android-users-unchecked", "message": ")" +
                                                 said + R"(", "other_line": null})");
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::array({unchecked}));

    write_file(kSubuid, "zed:100000:10\n");
    const auto found = nlohmann::json::parse(as_nobody({"--json"}).out);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], unchecked);
    EXPECT_EQ(found[1]["problem"], "unknown-owner");
}

TEST_F(SubidCheckTest, ExitStatusesAndUsage) {
    const std::string usage =
        "Usage: subid-check [-g] [--json] [file]\n"
        "    report what is wrong in the subuid file (or with -g, the subgid file,\n"
        "    or the file named), one problem a line\n"
        "    --json prints the problems as one JSON array\n";
    RunResult help = check({"--help"});
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_EQ(help.out, usage);
    for (const auto &args : std::vector<std::vector<std::string>>{{"-x"}, {"a", "b"}}) {
        RunResult r = check(args);
        EXPECT_EQ(r.exit_code(), 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(usage), std::string::npos);
    }

    RunResult missing = check({});
    EXPECT_EQ(missing.exit_code(), 2);
    EXPECT_EQ(missing.err, "subid-check: cannot read " + kSubuid + ": " + strerror(ENOENT) + "\n");
    RunResult directory = check({dir.path()});
    EXPECT_EQ(directory.exit_code(), 2);
    EXPECT_EQ(directory.err,
              "subid-check: cannot read " + dir.path() + ": " + strerror(EISDIR) + "\n");

    // The programs do not open the default file through a symbolic link,
    // so neither does the check; a file named on the command line is read.
    write_file(file, "system_alice:100000:10\n");
    ASSERT_EQ(symlink(file.c_str(), kSubuid.c_str()), 0);
    RunResult link = check({});
    EXPECT_EQ(link.exit_code(), 2);
    EXPECT_EQ(link.err, "subid-check: cannot read " + kSubuid + ": " + strerror(ELOOP) + "\n");
    ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(check({dir / "link"}).exit_code(), 0);

    // Read without the lock: nothing is created beside the file.
    unlink(kSubuid.c_str());
    write_file(kSubuid, "system_alice:100000:10\n");
    auto before = files_in(sandbox_root() + "/system/etc");
    EXPECT_EQ(check({}).exit_code(), 0);
    EXPECT_EQ(files_in(sandbox_root() + "/system/etc"), before);
}

TEST_F(SubidCheckTest, JsonHoldsTheSameFindings) {
    write_file(file, "system_alice:100000:65536\nsystem_bob:150000:10\n\n\xff:1:0\n");
    RunResult r = check({"--json", file});
    EXPECT_EQ(r.exit_code(), 1);
    auto document = nlohmann::json::parse(r.out);
    ASSERT_TRUE(document.is_array());
    ASSERT_EQ(document.size(), 4u);
    const auto &overlap = document[0];
    EXPECT_EQ(overlap["file"], file);
    EXPECT_EQ(overlap["line"], 2);
    EXPECT_EQ(overlap["owner"], "system_bob");
    EXPECT_EQ(overlap["start"], 150000);
    EXPECT_EQ(overlap["count"], 10);
    EXPECT_EQ(overlap["problem"], "overlap");
    EXPECT_EQ(overlap["message"],
              "range 150000-150009 overlaps line 1 (system_alice 100000-165535)");
    EXPECT_EQ(overlap["other_line"], 1);
    const auto &blank = document[1];
    EXPECT_EQ(blank["problem"], "blank");
    for (const char *field : {"owner", "start", "count", "other_line"})
        EXPECT_TRUE(blank[field].is_null()) << field;
    // An owner that is not UTF-8 still makes valid JSON.
    EXPECT_EQ(document[2]["owner"], "\xef\xbf\xbd");
    EXPECT_EQ(document[2]["problem"], "unknown-owner");
    EXPECT_EQ(document[2]["start"], 1);  // a record's range comes with every finding on it
    EXPECT_EQ(document[2]["count"], 0);
    EXPECT_EQ(document[3]["problem"], "zero-count");

    // C1 controls, both ends included, are escaped like C0 ones, for
    // readers on a terminal.
    for (auto [owner, escaped] : {std::pair{"\xc2\x9b"
                                            "2J",
                                            "\\u009b2J"},
                                  {"\xc2\x80", "\\u0080"},
                                  {"a\xc2\x9f"
                                   "b",
                                   "a\\u009fb"}}) {
        SCOPED_TRACE(escaped);
        write_file(file, std::string(owner) + ":100000:10\n");
        RunResult c1 = check({"--json", file});
        EXPECT_NE(c1.out.find("\"owner\": \"" + std::string(escaped) + "\""), std::string::npos)
            << c1.out;
        EXPECT_EQ(nlohmann::json::parse(c1.out)[0]["owner"], owner);
    }

    write_file(file, "system_alice:100000:10\n");
    RunResult clean = check({"--json", file});
    EXPECT_EQ(clean.exit_code(), 0);
    EXPECT_EQ(nlohmann::json::parse(clean.out), nlohmann::json::array());
}

// A range over many others reports each of them once, not every pair.
TEST_F(SubidCheckTest, OneLineForEachRangeUnderAHugeOne) {
    std::string content = "system_alice:100000:1000000\n";
    for (int i = 0; i < 1000; ++i)
        content += "system_bob:" + std::to_string(100000 + i * 10) + ":20\n";
    write_file(file, content);
    RunResult r = check({file});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1000);
    EXPECT_NE(
        r.out.find(file + ":1001: system_bob: range 109990-110009 overlaps line 1 (system_alice "
                          "100000-1099999)\n"),
        std::string::npos);
}

// Owners are placed in a table by a hash that anyone can compute, so names
// can be chosen to collide; those that find no place near their slot are
// kept apart, and each is still one owner: listed twice with one range, it
// is a duplicate, not an overlap of two owners.
TEST_F(SubidCheckTest, OwnersWhoseHashesCollideAreStillOneOwnerEach) {
    const auto names = tarvik::bench::colliding_names(200, 0xfff, 1);
    std::string content;
    std::vector<std::string> expected;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string start = std::to_string(100000 + i * 10);
            content += names[i] + ":" + start + ":10\n";
            const std::string line = std::to_string(pass * names.size() + i + 1) + ": " + names[i];
            expected.push_back(line + ": no account has this name");
            if (pass == 1)
                expected.push_back(line + ": same range as line " + std::to_string(i + 1));
        }
    }
    write_file(file, content);
    RunResult r = check({file});
    EXPECT_EQ(r.out, lines(expected));
    EXPECT_EQ(r.exit_code(), 1);
}

// Each finding is written as its line is reached: a file of junk takes
// memory after its size, not after its findings (a megabyte of empty lines
// once took 235 MB, and 1 GB as JSON). A quarter of that took 59 MB.
TEST_F(SubidCheckTest, MemoryFollowsTheFileNotItsFindings) {
    write_file(file, std::string(250000, '\n'));
    for (std::vector<std::string> args : {std::vector<std::string>{file}, {"--json", file}}) {
        SCOPED_TRACE(args.front());
        QuietRun r = run_quietly(args);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
        EXPECT_LT(r.usage.ru_maxrss, 24 << 10) << "KiB at the peak";
    }
}

TEST_F(SubidCheckTest, OutputToAFullDiskFails) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full: " << strerror(errno);
    write_file(file, "zed:100000:10\n");
    RunResult r = run_onto_full_disk({bin_path("subid-check"), file});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, std::string("subid-check: write error: ") + strerror(ENOSPC) + "\n");
}

// Chosen names must not make the owner table quadratic: 30,000 owners
// that all start in the same few of its 65,536 slots once took seconds. A
// ratio of the processor time of the best of a few runs, so that a busy
// machine does not decide.
TEST_F(SubidCheckTest, CollidingOwnersCostAboutWhatPlainOnesCost) {
    constexpr size_t kOwners = 30000;
    const auto colliding = tarvik::bench::colliding_names(kOwners, 0xffff, 256);
    auto best_time = [&](auto name) {
        std::string content;
        for (size_t i = 0; i < kOwners; ++i)
            content += name(i) + ":" + std::to_string(100000 + i * 10) + ":10\n";
        write_file(file, content);
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            QuietRun r = run_quietly({file});
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
            best = std::min(best, r.cpu_seconds());
        }
        return best;
    };
    const double plain = best_time([](size_t i) { return "p" + std::to_string(i); });
    const double collide = best_time([&](size_t i) { return colliding[i]; });
    EXPECT_LT(collide, 3 * plain) << "plain " << plain << " s";
}

}  // namespace
