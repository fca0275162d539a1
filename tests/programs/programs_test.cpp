// The four subordinate-ID programs end to end in the sandbox root: their
// output, exit statuses and the files they leave behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;

const std::string kSubuid = TARVIK_PATH_SUBUID;
const std::string kSubgid = TARVIK_PATH_SUBGID;

const std::string kListUsage =
    "Usage: subid-list [-g] user\n"
    "    list subuid ranges for user\n"
    "    pass -g to list subgid ranges\n";
const std::string kOwnersUsage =
    "Usage: [-g] subid-owners subuid\n"
    "    list uids who own the given subuid\n"
    "    pass -g to query a subgid\n";
const std::string kGrantUsage =
    "Usage: subid-grant [-g] [-n] user count\n"
    "    Find a subuid (or with -g, subgid) range for user\n"
    "    If -n is given, a new range will be created even if one exists\n"
    "    count defaults to 65536\n";
const std::string kReleaseUsage =
    "Usage: subid-release [-g] user start count\n"
    "    Release a user's subuid (or with -g, subgid) range\n";

class ProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        write_file(TARVIK_PATH_NSSWITCH, "passwd: files\nsubid: files\n");
        write_file(TARVIK_PATH_PASSWD,
                   "alice:x:5000:5000::/:/bin/sh\nbob:x:5001:5001::/:/bin/sh\n");
    }
    // Runs a program of the build (the first argument names it).
    static RunResult run(std::vector<std::string> args,
                         const std::vector<std::string> *env = nullptr) {
        args[0] = bin_path(args[0]);
        return run_program(args, "", env);
    }
    static void expect(const RunResult &r, int code, const std::string &out,
                       const std::string &err) {
        EXPECT_EQ(r.exit_code(), code);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
};

TEST_F(ProgramsTest, UsageOnMissingOrUnknownArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    };
    const std::vector<Case> cases = {
        {{"subid-list"}, kListUsage},
        {{"subid-list", "-h"}, kListUsage},
        {{"subid-owners"}, kOwnersUsage},
        {{"subid-owners", "-h"}, kOwnersUsage},
        {{"subid-grant"}, kGrantUsage},
        {{"subid-grant", "-g", "-n"}, kGrantUsage},
        {{"subid-release", "alice", "5"}, kReleaseUsage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        expect(run(c.args), 1, "", c.usage);
    }
    // An unknown option: getopt names it, then the usage follows.
    for (const auto &[args, usage] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"subid-grant", "-x", "alice"}, kGrantUsage},
             {{"subid-release", "-n", "alice", "1", "2"}, kReleaseUsage}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_TRUE(r.err.ends_with("invalid option -- '" + args[1].substr(1) + "'\n" + usage))
            << r.err;
    }
    EXPECT_FALSE(file_exists(kSubuid));
}

TEST_F(ProgramsTest, ListPrintsRangesInFileOrder) {
    write_file(kSubuid, "alice:100000:65536\nbob:1:1\nalice:0x493e0:010\nalice:1\n");
    write_file(kSubgid, "alice:700000:10\n");
    const std::string both = "0: alice 100000 65536\n1: alice 300000 8\n";
    expect(run({"subid-list", "alice"}), 0, both, "");
    expect(run({"subid-list", "alice", "bob"}), 0, both, "");
    expect(run({"subid-list", "-g", "alice"}), 0, "0: alice 700000 10\n", "");
    // "-g" alone is an owner name, looked up in the uid file.
    expect(run({"subid-list", "-g"}), 1, "", "Error fetching ranges\n");
    expect(run({"subid-list", "carol"}), 1, "", "Error fetching ranges\n");
    remove_tree(kSubuid);
    expect(run({"subid-list", "alice"}), 1, "", "Error fetching ranges\n");
}

TEST_F(ProgramsTest, OwnersResolvesNamesToUids) {
    write_file(kSubuid,
               "alice:100000:65536\n5000:100000:10\nbob:100000:5\nroot:0:1\n7:4294967295:1\n");
    expect(run({"subid-owners", "100005"}), 0, "5000\n", "");
    expect(run({"subid-owners", "100004"}), 0, "5000\n5001\n", "");
    expect(run({"subid-owners", "5"}), 0, "", "");
    expect(run({"subid-owners", "-g"}), 0, "0\n", "");  // atoi("-g") is ID 0
    expect(run({"subid-owners", "-1"}), 0, "7\n", "");  // ID 4294967295
    write_file(kSubgid, "carol:10:10\n");
    expect(run({"subid-owners", "-g", "15"}), 1, "", "No owners found\n");
    remove_tree(kSubuid);
    expect(run({"subid-owners", "5"}), 1, "", "No owners found\n");
}

TEST_F(ProgramsTest, GrantReusesUnlessToldOtherwise) {
    const std::string original = "alice:100000:65536\n";
    write_file(kSubuid, original);
    expect(run({"subid-grant", "alice"}), 0, "Subuid range 100000:65536\n", "");
    expect(run({"subid-grant", "alice", "0"}), 0, "Subuid range 100000:65536\n", "");
    EXPECT_EQ(read_file(kSubuid), original);
    EXPECT_FALSE(file_exists(kSubuid + "-"));  // nothing was written back

    expect(run({"subid-grant", "-n", "alice"}), 0, "Subuid range 165536:65536\n", "");
    expect(run({"subid-grant", "alice", "100000"}), 0, "Subuid range 231072:100000\n", "");
    EXPECT_EQ(read_file(kSubuid), "alice:100000:65536\nalice:165536:65536\nalice:231072:100000\n");
    EXPECT_EQ(read_file(kSubuid + "-"), "alice:100000:65536\nalice:165536:65536\n");

    expect(run({"subid-grant", "-n", "alice", "0"}), 1, "", "Failed creating new id range\n");
    expect(run({"subid-grant", "alice", "-5"}), 1, "", "Failed creating new id range\n");
}

TEST_F(ProgramsTest, GrantPlacesRangesAfterTheHighestRecord) {
    // Records are sorted, the new one comes last; unchanged lines and
    // unparsed ones are written as they were read.
    write_file(kSubuid, "bob:300000:10\nalice:100\nalice:0x30d40:0100\n# note\n");
    expect(run({"subid-grant", "carol", "10"}), 0, "Subuid range 300010:10\n", "");
    EXPECT_EQ(read_file(kSubuid),
              "alice:0x30d40:0100\nbob:300000:10\nalice:100\n# note\ncarol:300010:10\n");

    // The first range of an empty or absent file starts at 100000.
    remove_tree(kSubuid);
    expect(run({"subid-grant", "alice"}), 0, "Subuid range 100000:65536\n", "");
    EXPECT_EQ(read_file(kSubuid), "alice:100000:65536\n");
    struct stat st;
    ASSERT_EQ(stat(kSubuid.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    write_file(kSubgid, "");
    expect(run({"subid-grant", "-g", "alice", "5"}), 0, "Subuid range 100000:5\n", "");
    EXPECT_EQ(read_file(kSubgid), "alice:100000:5\n");
    // Records of no IDs place nothing: the file counts as empty.
    for (const std::string empty : {"x:5:0\n", "x:0:0\n"}) {
        write_file(kSubuid, empty);
        expect(run({"subid-grant", "bob"}), 0, "Subuid range 100000:65536\n", "");
    }

    // ... nor raise the floor for the ranges after them.
    write_file(kSubuid, "stale:4294967290:0\nx:100000:65536\n");
    expect(run({"subid-grant", "bob"}), 0, "Subuid range 165536:65536\n", "");

    // IDs past 4294967294 are never handed out. A grant that fails leaves
    // the file as it was, though the search sorted it in memory.
    const std::string high = "x:4294900000:65536\ny:100000:10\n";
    remove_tree(kSubuid + "-");
    for (const std::string count : {"65536", "1760"}) {
        write_file(kSubuid, high);
        expect(run({"subid-grant", "alice", count}), 1, "", "Failed creating new id range\n");
        EXPECT_EQ(read_file(kSubuid), high);
        EXPECT_FALSE(file_exists(kSubuid + "-"));
    }
    for (const std::string count : {"1", "1759"}) {
        write_file(kSubuid, high);
        expect(run({"subid-grant", "alice", count}), 0, "Subuid range 4294965536:" + count + "\n",
               "");
    }
    EXPECT_EQ(read_file(kSubuid), "y:100000:10\nx:4294900000:65536\nalice:4294965536:1759\n");
}

TEST_F(ProgramsTest, ReleaseTrimsSplitsAndDeletes) {
    write_file(kSubuid, "alice:100000:65536\nbob:100000:10\n");
    expect(run({"subid-release", "alice", "100000", "10"}), 0, "", "");
    EXPECT_EQ(read_file(kSubuid), "alice:100010:65526\nbob:100000:10\n");
    expect(run({"subid-release", "alice", "100020", "10"}), 0, "", "");
    EXPECT_EQ(read_file(kSubuid), "alice:100010:10\nbob:100000:10\nalice:100030:65506\n");
    expect(run({"subid-release", "alice", "0", "100031"}), 0, "", "");
    EXPECT_EQ(read_file(kSubuid), "bob:100000:10\nalice:100031:65505\n");

    // Nothing of alice's there: success, and the file is not rewritten.
    remove_tree(kSubuid + "-");
    expect(run({"subid-release", "alice", "5", "5"}), 0, "", "");
    EXPECT_FALSE(file_exists(kSubuid + "-"));
    write_file(kSubgid, "alice:7:3\n");
    expect(run({"subid-release", "-g", "alice", "8", "1"}), 0, "", "");
    EXPECT_EQ(read_file(kSubgid), "alice:7:1\nalice:9:1\n");
}

// Owners near the line limit: only the lines a release writes must fit,
// and one that does not makes the whole release fail without a trace.
TEST_F(ProgramsTest, ReleaseChecksOnlyTheLinesItWrites) {
    const std::string o1000(1000, 'o'), o1010(1010, 'o');
    struct Case {
        const char *label;
        std::string file;
        std::vector<std::string> args;
        std::string after;  // empty: the release fails and the file stays
    };
    const std::vector<Case> cases = {
        // The requested o:100010:18446744073709551615 would be too long.
        {"count to the top",
         o1000 + ":100000:65536\n",
         {o1000, "100010", "-1"},
         o1000 + ":100000:10\n"},
        // o:99999:99900001 is 1025 characters, after o:50:5 was deleted.
        {"split piece too long",
         o1010 + ":50:5\n" + o1010 + ":1:99999999\n",
         {o1010, "2", "99997"},
         ""},
        // o:999999:9000002 is 1025 characters.
        {"trimmed record too long",
         o1010 + ":50:5\n" + o1010 + ":1:10000000\n",
         {o1010, "1", "999998"},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(kSubuid, c.file);
        remove_tree(kSubuid + "-");
        std::vector<std::string> args = {"subid-release"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.after.empty()) {
            expect(run(args), 1, "", "Failed freeing id range\n");
            EXPECT_EQ(read_file(kSubuid), c.file);
            EXPECT_FALSE(file_exists(kSubuid + "-"));
        } else {
            expect(run(args), 0, "", "");
            EXPECT_EQ(read_file(kSubuid), c.after);
        }
        EXPECT_FALSE(file_exists(kSubuid + ".lock"));
    }
}

// o:4294967294:65536 would not fit in a line, but the grant never writes it.
TEST_F(ProgramsTest, GrantChecksOnlyTheLineItWrites) {
    const std::string o(1008, 'o'), file = o + ":100000:65536\n";
    write_file(kSubuid, file);
    expect(run({"subid-grant", o}), 0, "Subuid range 100000:65536\n", "");
    EXPECT_EQ(read_file(kSubuid), file);
    // o:165536:10000000 is 1024 characters: no such record is written.
    expect(run({"subid-grant", "-n", o, "10000000"}), 1, "", "Failed creating new id range\n");
    EXPECT_EQ(read_file(kSubuid), file);
    expect(run({"subid-grant", "-n", o}), 0, "Subuid range 165536:65536\n", "");
    EXPECT_EQ(read_file(kSubuid), file + o + ":165536:65536\n");
}

TEST_F(ProgramsTest, OwnersThatCannotBeStoredAreRefusedBeforeLocking) {
    const std::string original = "alice:100000:65536\n";
    struct Case {
        std::string owner, problem;
    };
    const std::vector<Case> cases = {
        {"", "the name is empty"},
        {"eve\nroot:0:65536", "the name contains ':'"},
        {"eve\nroot", "the name contains a newline"},
        {"+eve", "the name begins with '+' or '-'"},
        {std::string(1020, 'e'), "the name is too long for a record line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.problem);
        write_file(kSubuid, original);
        expect(run({"subid-grant", c.owner}), 1, "",
               "subid-grant: invalid owner: " + c.problem + "\n");
        expect(run({"subid-release", c.owner, "1", "1"}), 1, "",
               "subid-release: invalid owner: " + c.problem + "\n");
        EXPECT_EQ(read_file(kSubuid), original);
        EXPECT_FALSE(file_exists(kSubuid + ".lock"));
        EXPECT_FALSE(file_exists(kSubuid + "-"));
    }
}

TEST_F(ProgramsTest, FailuresToOpenOrWriteBackAreReported) {
    // A symbolic link at the file's place is refused when loading.
    write_file(kSubuid + ".real", "alice:100000:65536\n");
    ASSERT_EQ(symlink((kSubuid + ".real").c_str(), kSubuid.c_str()), 0);
    expect(run({"subid-grant", "-n", "alice"}), 1, "Failed opening subuids (errno 40)\n",
           "Failed creating new id range\n");
    expect(run({"subid-release", "alice", "1", "1"}), 1, "Failed opening subuids (errno 40)\n",
           "Failed freeing id range\n");
    EXPECT_FALSE(file_exists(kSubuid + ".lock"));

    // A change that cannot be written back is a failure, not a success.
    write_file(kSubgid, "alice:100000:65536\n");
    make_dirs(kSubgid + "+");
    expect(run({"subid-grant", "-g", "-n", "bob"}), 1, "", "Failed creating new id range\n");
    expect(run({"subid-release", "-g", "alice", "100000", "1"}), 1, "",
           "Failed freeing id range\n");
    EXPECT_EQ(read_file(kSubgid), "alice:100000:65536\n");
    EXPECT_FALSE(file_exists(kSubgid + ".lock"));
}

TEST_F(ProgramsTest, CacheIsFlushedAfterAWriteBackOnly) {
    install_standin(TARVIK_PATH_SSS_CACHE, 0, StandinScope::ThisTest);
    write_file(kSubuid, "alice:100000:65536\n");
    expect(run({"subid-grant", "alice"}), 0, "Subuid range 100000:65536\n", "");
    EXPECT_TRUE(standin_calls(TARVIK_PATH_SSS_CACHE).empty());
    expect(run({"subid-grant", "-n", "alice"}), 0, "Subuid range 165536:65536\n", "");
    auto calls = standin_calls(TARVIK_PATH_SSS_CACHE);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"", "-UG"}));
    EXPECT_TRUE(calls[0].env.empty());
    expect(run({"subid-release", "alice", "165536", "65536"}), 0, "", "");
    EXPECT_EQ(standin_calls(TARVIK_PATH_SSS_CACHE).size(), 2u);
}

#if TARVIK_STATIC_PROGRAMS
// A statically linked program has no loader: whatever the loader's path
// holds, the module named in the switch file fails to load, each program
// says so and the files answer, the changing programs included.
TEST_F(ProgramsTest, StaticProgramsLoadNoModuleAndUseTheFiles) {
    write_file(TARVIK_PATH_NSSWITCH, "subid: fixed\n");
    write_file(kSubuid, "alice:100000:65536\n");
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                          "LD_LIBRARY_PATH=" TARVIK_TEST_MODULE_DIR};
    const std::string refused =
        "Error opening libsubid_fixed.so: this program is statically linked and cannot load "
        "libraries\nUsing files\n";
    expect(run({"subid-list", "alice"}, &env), 0, "0: alice 100000 65536\n", refused);
    expect(run({"subid-owners", "100001"}, &env), 0, "5000\n", refused);
    expect(run({"subid-grant", "-n", "alice", "10"}, &env), 0, "Subuid range 165536:10\n",
           refused);
    expect(run({"subid-release", "alice", "165536", "10"}, &env), 0, "", refused);
    EXPECT_EQ(read_file(kSubuid), "alice:100000:65536\n");
}
#else
TEST_F(ProgramsTest, ModuleAnswersQueriesAndRefusesChanges) {
    write_file(TARVIK_PATH_NSSWITCH, "subid: fixed\n");
    write_file(kSubuid, "alice:100000:65536\n");
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                          "LD_LIBRARY_PATH=" TARVIK_TEST_MODULE_DIR};
    expect(run({"subid-list", "alice"}, &env), 0, "0: alice 500000 1000\n1: alice 600000 2000\n",
           "");
    expect(run({"subid-list", "-g", "alice"}, &env), 0, "0: alice 700000 10\n", "");
    // A failing module is a failure, whatever it left in the array pointer.
    expect(run({"subid-list", "broken"}, &env), 1, "", "Error fetching ranges\n");
    expect(run({"subid-owners", "500001"}, &env), 0, "5000\n1001\n", "");
    expect(run({"subid-owners", "666"}, &env), 1, "", "No owners found\n");
    expect(run({"subid-grant", "alice"}, &env), 1, "", "Failed creating new id range\n");
    expect(run({"subid-release", "alice", "100000", "1"}, &env), 1, "",
           "Failed freeing id range\n");
    EXPECT_EQ(read_file(kSubuid), "alice:100000:65536\n");
    EXPECT_FALSE(file_exists(kSubuid + "-"));

    // Without the module on the loader's path the local files answer.
    RunResult r = run({"subid-list", "alice"});
    EXPECT_EQ(r.out, "0: alice 100000 65536\n");
    EXPECT_TRUE(r.err.starts_with("Error opening libsubid_fixed.so: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nUsing files\n")) << r.err;
}
#endif

TEST_F(ProgramsTest, ConcurrentGrantsGetDisjointRanges) {
    write_file(kSubuid, "");
    constexpr int kGrants = 12;
    std::vector<RunResult> results(kGrants);
    std::vector<std::thread> threads;
    for (int i = 0; i < kGrants; ++i)
        threads.emplace_back([&, i] {
            results[i] = run({"subid-grant", "-n", "user" + std::to_string(i), "1000"});
        });
    for (auto &t : threads) t.join();
    std::vector<std::pair<unsigned long, unsigned long>> ranges;
    for (const auto &r : results) {
        ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
        unsigned long start, count;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "Subuid range %lu:%lu", &start, &count), 2);
        ranges.push_back({start, count});
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        EXPECT_GE(ranges[i].first, ranges[i - 1].first + ranges[i - 1].second);
    std::string text = read_file(kSubuid);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kGrants);
    for (int i = 0; i < kGrants; ++i)
        EXPECT_NE(text.find("user" + std::to_string(i) + ":"), std::string::npos);
}

// With standard input closed, the first descriptor a program opens is 0:
// its lock's PID file may get it and must still count as open.
TEST_F(ProgramsTest, GrantWithStandardInputClosed) {
    write_file(kSubuid, "alice:100000:65536\n");
    RunResult r = run_program(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-", bin_path("subid-grant"), "-n", "alice", "10"});
    expect(r, 0, "Subuid range 165536:10\n", "");
    EXPECT_EQ(read_file(kSubuid), "alice:100000:65536\nalice:165536:10\n");
    EXPECT_FALSE(file_exists(kSubuid + ".lock"));
}

// Waits through all lock attempts (about 14 seconds).
TEST_F(ProgramsTest, LockHeldByARunningProcess) {
    write_file(kSubuid, "alice:100000:65536\n");
    const std::string pid = std::to_string(getpid());
    write_file(kSubuid + ".lock", pid + std::string(1, '\0'));
    // Both streams into one pipe, to see the order in which lines appear.
    RunResult r = run_program(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", bin_path("subid-grant"), "-n", "alice"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "subid-grant: lock " + kSubuid + ".lock already used by PID " + pid +
                         "\nFailed loging subuids (errno 17)\nFailed creating new id range\n");
    EXPECT_EQ(read_file(kSubuid), "alice:100000:65536\n");
}

}  // namespace
