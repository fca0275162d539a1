// User-namespace ID maps: reading mappings from arguments and writing them
// for real into the map files of a child in a new user namespace.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/identity.h"
#include "tests/support/args.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/parked_child.hpp"

using namespace tarvik::test;

// Found by argument lookup, so beside the global type.
static bool operator==(const id_map_entry &a, const id_map_entry &b) {
    return a.inside_start == b.inside_start && a.outside_start == b.outside_start &&
           a.length == b.length;
}

static std::ostream &operator<<(std::ostream &out, const id_map_entry &e) {
    return out << '{' << e.inside_start << ' ' << e.outside_start << ' ' << e.length << '}';
}

namespace {

constexpr uid_t kInvoker = 4242;

struct MapsFree {
    void operator()(id_map_entry *table) const { std::free(table); }
};
using Table = std::unique_ptr<id_map_entry, MapsFree>;

TEST(GetMapRangesTest, ReadsEachTripleAsInsideOutsideLength) {
    Args args({"0", "100000", "65536", "65536", "0x10", "7"});
    LogCapture log;
    Table table(get_map_ranges(2, args.argc(), args.argv()));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table.get()[0], (id_map_entry{0, 100000, 65536}));
    EXPECT_EQ(table.get()[1], (id_map_entry{65536, 16, 7}));
    // The largest mapping that still ends inside the 32-bit ID space.
    Args edge({"4294967294", "4294967294", "1"});
    Table last(get_map_ranges(1, edge.argc(), edge.argv()));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last.get()[0], (id_map_entry{4294967294, 4294967294, 1}));
    EXPECT_EQ(log.text(), "");
}

TEST(GetMapRangesTest, WrongArgumentCountsAreRefusedWithTheirMessage) {
    struct Case {
        int ranges, argc;
        const char *message;
    } cases[] = {
        {3, 7, "ranges: 3 argc: 7\ntarvik-test: Not enough arguments to form 3 mappings\n"},
        {2, 4, "ranges: 2 argc: 4\ntarvik-test: Not enough arguments to form 2 mappings\n"},
        {3, 6, "tarvik-test: ranges: 3 is wrong for argc: 6\n"},
        {1, 6, "tarvik-test: ranges: 1 is wrong for argc: 6\n"},
        {-1, 3, "tarvik-test: error calculating number of arguments\n"},
        {1, -3, "tarvik-test: error calculating number of arguments\n"},
        // argc + 2 must not wrap around for the largest count.
        {0, INT32_MAX, "tarvik-test: ranges: 0 is wrong for argc: 2147483647\n"},
    };
    Args args({"1", "2", "3", "4", "5", "6", "7"});
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(get_map_ranges(c.ranges, c.argc, args.argv()), nullptr) << c.ranges << c.argc;
        EXPECT_EQ(log.text(), c.message);
    }
}

TEST(GetMapRangesTest, UnconvertibleNumbersGiveNullSilently) {
    for (const char *bad : {"x", "", "12a", "1 ", "99999999999999999999"}) {
        // The bad number in the second triple: the first one was already
        // converted and its table must be freed (the sanitizer build checks).
        Args args({"0", "100000", "10", "20", bad, "1"});
        LogCapture log;
        EXPECT_EQ(get_map_ranges(2, args.argc(), args.argv()), nullptr) << '"' << bad << '"';
        EXPECT_EQ(log.text(), "");
    }
}

TEST(GetMapRangesTest, MappingsLeavingTheIdSpaceStopTheProgram) {
    const std::vector<std::vector<std::string>> overflows = {
        {"4294967295", "0", "1"},
        {"0", "4294967295", "1"},
        {"1", "0", "4294967295"},
        {"0", "0", "4294967296"},
        {"4294967296", "0", "0"},
        {"18446744073709551615", "0", "0"},
        {"-1", "0", "1"},
        {"0", "18446744073709551614", "1"},
        {"1", "1", "18446744073709551615"},
    };
    for (const auto &triple : overflows) {
        // A valid first triple: the check applies to every one.
        std::vector<std::string> texts = {"0", "0", "1"};
        texts.insert(texts.end(), triple.begin(), triple.end());
        Args args(texts);
        EXPECT_EXIT(get_map_ranges(2, args.argc(), args.argv()), ::testing::ExitedWithCode(1),
                    "^tarvik-test: subuid overflow detected\\.\n$")
            << triple[0] << ' ' << triple[1] << ' ' << triple[2];
    }
}

TEST(MapsLowerRootTest, OnlyAUidMapOfOutsideZero) {
    id_map_entry with_root[] = {{0, 100000, 10}, {10, 0, 1}};
    id_map_entry without_root[] = {{0, 100000, 10}, {0, 1, 1}};
    EXPECT_TRUE(maps_lower_root(CAP_SETUID, 2, with_root));
    EXPECT_FALSE(maps_lower_root(CAP_SETUID, 1, with_root)) << "only the entries within the count";
    EXPECT_FALSE(maps_lower_root(CAP_SETGID, 2, with_root));
    EXPECT_FALSE(maps_lower_root(CAP_SETUID, 2, without_root));
}

// The capability sets and the effective UID of the calling process.
std::string identity() {
    std::string status = read_file("/proc/self/status");
    std::string result = "euid " + std::to_string(geteuid());
    for (const char *field : {"CapInh:", "CapPrm:", "CapEff:"}) {
        size_t at = status.find(field);
        if (at != std::string::npos) result += " " + status.substr(at, status.find('\n', at) - at);
    }
    return result;
}

std::string caps_of(uint64_t bits, uid_t euid = 0) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "euid %u CapInh:\t%016" PRIx64 " CapPrm:\t%016" PRIx64 " CapEff:\t%016" PRIx64,
                  euid, uint64_t{0}, bits, bits);
    return text;
}

// write_mapping gives up privileges for good, so it runs in a forked
// helper. The helper's report (what `body` returns) comes back through a
// pipe; an empty report means the helper did not get that far.
struct Helper {
    int status;
    std::string report;
};
Helper run_helper(const std::function<std::string()> &body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, failed_call("pipe")};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string report = body();
        _exit(write(pipe_fds[1], report.data(), report.size()) < 0 ? 2 : 0);
    }
    close(pipe_fds[1]);
    Helper result{-1, ""};
    char buffer[512];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.report.append(buffer, got);
    close(pipe_fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

std::vector<id_map_entry> read_map(pid_t pid, const char *file) {
    std::istringstream text(read_file("/proc/" + std::to_string(pid) + "/" + file));
    std::vector<id_map_entry> entries;
    id_map_entry entry;
    while (text >> entry.inside_start >> entry.outside_start >> entry.length)
        entries.push_back(entry);
    return entries;
}

// What the invoking user of a set-UID program would have: its own process
// in a new namespace, and a real UID that differs from the effective root.
std::string unshare_as_invoker() {
    if (setresgid(kInvoker, kInvoker, kInvoker) != 0) return failed_call("setresgid");
    if (setresuid(kInvoker, kInvoker, kInvoker) != 0) return failed_call("setresuid");
    // Owner of its /proc files again after the switch, as a login would be.
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return failed_call("prctl");
    return unshare_user_namespace();
}

#define REQUIRE_NAMESPACE(child)                                                              \
    do {                                                                                      \
        if (!(child).ready())                                                                 \
            GTEST_SKIP() << "no user namespace for the test child here: " << (child).error(); \
    } while (0)

int open_proc_dir(pid_t pid) {
    return open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY);
}

Helper write_for(
    pid_t target, const std::vector<id_map_entry> &table, const char *file, uid_t ruid,
    const std::function<void()> &before = [] {}) {
    return run_helper([&] {
        int fd = open_proc_dir(target);
        if (fd < 0) return failed_call("open /proc/PID");
        before();
        write_mapping(fd, static_cast<int>(table.size()), table.data(), file, ruid);
        return identity();
    });
}

TEST(WriteMappingTest, RootWritesAllLinesKeepingOnlyTheCapabilitiesTheMapNeeds) {
    ParkedChild target(unshare_user_namespace);
    REQUIRE_NAMESPACE(target);
    // Mapping the outside root needs CAP_SETFCAP: the kernel refuses this
    // map without it. Several lines are accepted only in a single write.
    std::vector<id_map_entry> uids = {{0, 0, 1}, {1, 100000, 65536}};
    Helper uid_helper = write_for(target.pid(), uids, "uid_map", 0);
    EXPECT_EQ(uid_helper.status, 0);
    EXPECT_EQ(uid_helper.report, caps_of((1u << CAP_SETUID) | (1u << CAP_SETFCAP)));
    EXPECT_EQ(read_map(target.pid(), "uid_map"), uids);

    // A gid map never keeps CAP_SETFCAP, even with the outside root in it.
    std::vector<id_map_entry> gids = {{0, 0, 1}, {1, 200000, 10}};
    Helper gid_helper = write_for(target.pid(), gids, "gid_map", 0);
    EXPECT_EQ(gid_helper.status, 0);
    EXPECT_EQ(gid_helper.report, caps_of(1u << CAP_SETGID));
    EXPECT_EQ(read_map(target.pid(), "gid_map"), gids);

    // A map can be written once; the kernel's refusal is reported.
    int fd = open_proc_dir(target.pid());
    ASSERT_GE(fd, 0);
    EXPECT_EXIT(write_mapping(fd, 1, uids.data(), "uid_map", 0), ::testing::ExitedWithCode(1),
                "^tarvik-test: write to uid_map failed: Operation not permitted\n$");
    close(fd);
}

TEST(WriteMappingTest, SetUidCallerWritesAsTheInvokingUserWithCapSetuid) {
    ParkedChild target(unshare_as_invoker);
    REQUIRE_NAMESPACE(target);
    // Outside IDs other than the invoker's own need CAP_SETUID.
    std::vector<id_map_entry> uids = {{0, kInvoker, 1}, {1, 50000, 100}};
    Helper helper = write_for(target.pid(), uids, "uid_map", kInvoker, [] {
        if (setresuid(kInvoker, 0, 0) != 0) std::perror("setresuid");
    });
    EXPECT_EQ(helper.status, 0);
    EXPECT_EQ(helper.report, caps_of(1u << CAP_SETUID, kInvoker));
    EXPECT_EQ(read_map(target.pid(), "uid_map"), uids);
}

TEST(WriteMappingTest, WritesOneLinePerEntryEvenForTheWidestNumbers) {
    TempDir dir;
    write_file(dir / "gid_map", "");
    std::vector<id_map_entry> table = {{0, 100000, 65536}, {UINT64_MAX, UINT64_MAX, UINT64_MAX}};
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    Helper helper = run_helper([&] {
        write_mapping(fd, 2, table.data(), "gid_map", 0);
        return std::string("done");
    });
    close(fd);
    EXPECT_EQ(helper.report, "done");
    EXPECT_EQ(read_file(dir / "gid_map"),
              "0 100000 65536\n"
              "18446744073709551615 18446744073709551615 18446744073709551615\n");
}

// Written by an exit handler of the death test's child: shows the identity
// the program ended with.
std::string g_identity_before;
void report_identity_change() {
    std::fprintf(stderr,
                 identity() == g_identity_before ? "identity unchanged\n" : "identity changed\n");
}

TEST(WriteMappingTest, FailuresStopTheProgram) {
    TempDir dir;
    id_map_entry entry = {0, 100000, 1};
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    g_identity_before = identity();
    // Refused before any privilege change, so nothing was given up.
    EXPECT_EXIT(
        {
            std::atexit(report_identity_change);
            write_mapping(fd, 1, &entry, "projid_map", kInvoker);
        },
        ::testing::ExitedWithCode(1),
        "^tarvik-test: Invalid map file projid_map specified\nidentity unchanged\n$");
    EXPECT_EXIT(write_mapping(fd, 1, &entry, "uid_map", 0), ::testing::ExitedWithCode(1),
                "^tarvik-test: open of uid_map failed: No such file or directory\n$");
    close(fd);
}

// Room for one page of text, so a longer map file is written short.
std::string mount_one_page_tmpfs(const std::string &dir) {
    if (unshare(CLONE_NEWNS) != 0) return failed_call("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed_call("mount --make-rprivate /");
    if (mount("tarvik-test", dir.c_str(), "tmpfs", 0, "size=4k") != 0)
        return failed_call("mount tmpfs");
    return "";
}

TEST(WriteMappingTest, ShortWriteIsAnError) {
    TempDir dir;
    Helper probe = run_helper([&] { return mount_one_page_tmpfs(dir.path()); });
    if (probe.status != 0 || !probe.report.empty())
        GTEST_SKIP() << "no small file system for the test here: " << probe.report;
    // About 24 bytes a line: more than the page the file system holds.
    std::vector<id_map_entry> table(400, id_map_entry{4294967000, 4294967000, 1});
    EXPECT_EXIT(
        {
            if (!mount_one_page_tmpfs(dir.path()).empty()) std::_Exit(2);
            write_file(dir / "uid_map", "");
            int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            write_mapping(fd, static_cast<int>(table.size()), table.data(), "uid_map", 0);
        },
        ::testing::ExitedWithCode(1), "^tarvik-test: write to uid_map failed: ");
}

}  // namespace
