// The grant and release programs on file systems that fail them: full,
// failing writes, syncs or closes, read-only, or a directory that is not
// there. The database stays exactly as it was, nothing is left behind, and
// the failure is reported with the programs' own messages and exit status.
// Also: output that cannot be written is a failure.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/parked_child.hpp"

namespace {
using namespace tarvik::test;

// The files of a directory by name, with their contents. Printed by size
// and last line: the databases here are pages long.
struct Files {
    std::map<std::string, std::string> items;
    std::string &operator[](const std::string &name) { return items[name]; }
    bool operator==(const Files &) const = default;
    friend void PrintTo(const Files &files, std::ostream *os) {
        for (const auto &[name, content] : files.items) {
            const size_t last = content.rfind('\n', content.size() < 2 ? 0 : content.size() - 2);
            *os << "\n  " << name << ": " << content.size() << " bytes, ending \""
                << content.substr(last == std::string::npos ? 0 : last + 1) << "\"";
        }
    }
};

const std::string kEtc = TARVIK_ROOT "/system/etc";
const std::string kSubuid = TARVIK_PATH_SUBUID;

// The earlier backup, and a file of a few pages: alice's range first, then
// other owners' above it.
const std::string kEarlier = "alice:100000:65536\n";
const std::string kOld = [] {
    std::string text = kEarlier;
    for (int i = 0; i < 500; ++i)
        text += "u" + std::to_string(i) + ":" + std::to_string(200000 + 1000 * i) + ":1000\n";
    return text;
}();

// A change that rewrites the file, as one of the programs makes it.
struct Change {
    std::vector<std::string> args;
    std::string out;  // on success
    std::string new_text;
    std::string failure;  // the program's last line when the change fails
};

const std::vector<Change> &changes() {
    static const std::vector<Change> all = {
        {{"subid-grant", "-n", "alice"},
         "Subuid range 700000:65536\n",
         kOld + "alice:700000:65536\n",
         "Failed creating new id range\n"},
        {{"subid-release", "alice", "100000", "10"},
         "",
         "alice:100010:65526\n" + kOld.substr(kEarlier.size()),
         "Failed freeing id range\n"},
    };
    return all;
}

RunResult run(const Change &change) {
    std::vector<std::string> args = change.args;
    args[0] = bin_path(args[0]);
    return run_program(args);
}

// The name of the lock's PID file holds the process ID of the run, which the
// test cannot know: it reads "PID" here.
std::string hide_pid(std::string text) {
    const std::string prefix = kSubuid + ".";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t digits = at + prefix.size(), end = digits;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end > digits) text.replace(digits, end - digits, "PID");
    }
    return text;
}

// What a program writes when it cannot take the lock: the lock's message,
// the claim's line on standard output, then the program's last line.
struct Refusal {
    std::string out, err;
};
Refusal lock_refusal(const Change &change, const std::string &problem, int error) {
    return {"Failed loging subuids (errno " + std::to_string(error) + ")\n",
            change.args[0] + ": " + kSubuid + ".PID" + problem + ": " + std::strerror(error) +
                "\n" + change.failure};
}

Files listing(const std::string &dir) {
    return {files_in(dir)};
}

// The files the programs read, with the database and its earlier backup.
Files initial_files() {
    return {{{"nsswitch.conf", "subid: files\n"},
             {"passwd", "alice:x:5000:5000::/:/bin/sh\n"},
             {"subuid", kOld},
             {"subuid-", kEarlier}}};
}

void lay_out(const std::string &dir, const Files &files) {
    for (const auto &[name, content] : files_in(dir)) remove_tree(dir + "/" + name);
    for (const auto &[name, content] : files.items) write_file(dir + "/" + name, content);
}

// A setup step for a ParkedChild: a mount namespace of its own, whose mounts
// go when the child does, whatever becomes of the test.
std::string private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) return failed_call("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed_call("mount(/, MS_PRIVATE)");
    return "";
}

// A path as the process `holder` sees it, mounts of its namespace included.
std::string seen_by(pid_t holder, const std::string &path) {
    return "/proc/" + std::to_string(holder) + "/root" + path;
}

class FaultsTest : public ::testing::Test {
  protected:
    TempDir dir;

    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
    }
    void TearDown() override {
        if (!has_sandbox()) return;
        remove_tree(kEtc);
        make_dirs(kEtc);
    }
    // The sandbox's system/etc becomes `etc`, a directory of the process
    // holding the mounts.
    static void put_etc_at(const std::string &etc) {
        remove_tree(kEtc);
        ASSERT_EQ(symlink(etc.c_str(), kEtc.c_str()), 0) << strerror(errno);
    }
    // Runs the change and checks that it failed as `refusal` says, leaving
    // `etc` holding exactly `files`.
    static void expect_failure(const Change &change, const Refusal &refusal, const std::string &etc,
                               const Files &files) {
        const RunResult r = run(change);
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(hide_pid(r.out), refusal.out);
        EXPECT_EQ(hide_pid(r.err), refusal.err);
        EXPECT_EQ(listing(etc), files);
    }
    static void expect_success(const Change &change, const std::string &etc) {
        const RunResult r = run(change);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, change.out);
        EXPECT_EQ(r.err, "");
        Files files = initial_files();
        files["subuid"] = change.new_text;
        files["subuid-"] = kOld;
        EXPECT_EQ(listing(etc), files);
    }
};

size_t pages(size_t bytes, size_t page) {
    return (bytes + page - 1) / page;
}

// Leaves exactly `free_pages` pages free on the file system of `filler`.
void fill_up(const std::string &filler, unsigned long free_pages) {
    remove_tree(filler);
    struct statvfs st;
    ASSERT_EQ(statvfs(filler.substr(0, filler.rfind('/')).c_str(), &st), 0);
    ASSERT_GE(st.f_bavail, free_pages);
    write_file(filler, std::string((st.f_bavail - free_pages) * st.f_frsize, 'f'));
    ASSERT_EQ(statvfs(filler.substr(0, filler.rfind('/')).c_str(), &st), 0);
    ASSERT_EQ(st.f_bavail, free_pages);
}

// A real full disk, at each write: the lock's PID file, the backup, the new
// file; the last row leaves just enough room, which shows what each write
// takes.
TEST_F(FaultsTest, FullFileSystem) {
    const std::string point = dir / "small";
    make_dirs(point);
    ParkedChild holder([&] {
        std::string why = private_mounts();
        if (why.empty() && mount("tmpfs", point.c_str(), "tmpfs", 0, "size=256k") != 0)
            why = failed_call("mount(tmpfs)");
        return why;
    });
    if (!holder.ready()) GTEST_SKIP() << "cannot mount a tmpfs here: " << holder.error();
    const std::string root = seen_by(holder.pid(), point), etc = root + "/etc";
    make_dirs(etc);
    ASSERT_NO_FATAL_FAILURE(put_etc_at(etc));
    struct statvfs st;
    ASSERT_EQ(statvfs(root.c_str(), &st), 0);
    const size_t page = st.f_frsize;

    for (const Change &change : changes()) {
        // The lock takes a page while held; the backup is written before the
        // earlier one is replaced, and the new file before the old one goes.
        const size_t old_pages = pages(kOld.size(), page);
        const size_t new_pages = pages(change.new_text.size(), page);
        struct Case {
            const char *label;
            size_t free_pages;
            std::string backup_after;  // empty: the change succeeds
        };
        const Case cases[] = {
            {"no room for the lock", 0, kEarlier},
            {"no room for the backup", old_pages, kEarlier},
            {"no room for the new file", old_pages + new_pages - 1, kOld},
            {"just enough room", old_pages + new_pages, ""},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(change.args[0] + ", " + c.label);
            lay_out(etc, initial_files());
            ASSERT_NO_FATAL_FAILURE(fill_up(root + "/filler", c.free_pages));
            if (c.backup_after.empty()) {
                expect_success(change, etc);
                continue;
            }
            Files files = initial_files();
            files["subuid-"] = c.backup_after;
            const Refusal refusal = c.free_pages == 0
                                        ? lock_refusal(change, " file write error", ENOSPC)
                                        : Refusal{"", change.failure};
            expect_failure(change, refusal, etc, files);
        }
    }
}

// Our FUSE file system over `backing`, mounted at `point` in a mount
// namespace of its own and failing the chosen operation on the chosen
// files (see tests/support/failing_fs.cpp).
class FailingFs {
  public:
    FailingFs(const std::string &backing, const std::string &point, const std::string &operation,
              const std::string &name, const std::string &log) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            error_ = failed_call("pipe");
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (dup2(out[1], 1) < 0 || err < 0 || dup2(err, 2) < 0) _exit(126);
            execl(TARVIK_TEST_FAILING_FS, TARVIK_TEST_FAILING_FS, backing.c_str(), point.c_str(),
                  operation.c_str(), name.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string said;
        char buffer[64];
        ssize_t got;
        while (said.find('\n') == std::string::npos &&
               ((got = read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
            if (got > 0) said.append(buffer, got);
        close(out[0]);
        if (said == "ready\n") return;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        cannot_mount_ = WIFEXITED(status) && WEXITSTATUS(status) == 77;
        error_ = read_file(log) + "(the file system ended with wait status " +
                 std::to_string(status) + ")";
    }
    // Its mount goes with its mount namespace, so nothing need be unmounted.
    ~FailingFs() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    FailingFs(const FailingFs &) = delete;
    FailingFs &operator=(const FailingFs &) = delete;

    pid_t pid() const { return pid_; }
    // Set when it did not mount: why, and whether the machine is to blame.
    const std::string &error() const { return error_; }
    bool cannot_mount() const { return cannot_mount_; }

  private:
    pid_t pid_ = -1;
    std::string error_;
    bool cannot_mount_ = false;
};

// Writes, syncs and closes that fail as a dying disk's do: the lock's PID
// file, the backup, the new file. The last row fails nothing, to show that
// the file system itself passes everything through.
TEST_F(FaultsTest, FailingWritesSyncsAndCloses) {
    if (std::string(TARVIK_TEST_FAILING_FS).empty())
        GTEST_SKIP() << "this build has no FUSE file system: no libfuse3 for the target "
                        "(libfuse3-dev) was found when it was configured";
    const std::string backing = dir / "backing", point = dir / "point";
    make_dirs(backing);
    make_dirs(point);
    struct Case {
        const char *operation, *name;
        const char *lock_problem;  // the lock fails with this
        std::string backup_after;  // empty: the change succeeds
    };
    const Case cases[] = {
        {"write", "*", " file write error", kEarlier},
        {"fsync", "*", " file sync error", kEarlier},
        {"write", "subuid-+", nullptr, kEarlier},
        {"fsync", "subuid-+", nullptr, kEarlier},
        {"close", "subuid-+", nullptr, kEarlier},
        {"write", "subuid+", nullptr, kOld},
        {"fsync", "subuid+", nullptr, kOld},
        {"close", "subuid+", nullptr, kOld},
        {"none", "", nullptr, ""},
    };
    for (const Change &change : changes()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(change.args[0] + ", " + c.operation + " fails on " + c.name);
            lay_out(backing, initial_files());
            FailingFs fs(backing, point, c.operation, c.name, dir / "fs.log");
            if (fs.cannot_mount()) GTEST_SKIP() << fs.error();
            ASSERT_GT(fs.pid(), 0) << fs.error();
            ASSERT_NO_FATAL_FAILURE(put_etc_at(seen_by(fs.pid(), point)));
            if (c.backup_after.empty()) {
                expect_success(change, backing);
                continue;
            }
            Files files = initial_files();
            files["subuid-"] = c.backup_after;
            const Refusal refusal = c.lock_problem != nullptr
                                        ? lock_refusal(change, c.lock_problem, EIO)
                                        : Refusal{"", change.failure};
            expect_failure(change, refusal, backing, files);
        }
    }
}

TEST_F(FaultsTest, ReadOnlyFileSystem) {
    const std::string backing = dir / "backing", point = dir / "point";
    make_dirs(backing);
    make_dirs(point);
    lay_out(backing, initial_files());
    ParkedChild holder([&] {
        std::string why = private_mounts();
        if (why.empty() && mount(backing.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
            why = failed_call("mount(MS_BIND)");
        if (why.empty() &&
            mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            why = failed_call("mount(MS_REMOUNT | MS_RDONLY)");
        return why;
    });
    if (!holder.ready()) GTEST_SKIP() << "cannot make a read-only bind mount: " << holder.error();
    ASSERT_NO_FATAL_FAILURE(put_etc_at(seen_by(holder.pid(), point)));
    for (const Change &change : changes()) {
        SCOPED_TRACE(change.args[0]);
        expect_failure(change, lock_refusal(change, "", EROFS), backing, initial_files());
    }
}

TEST_F(FaultsTest, MissingDirectory) {
    remove_tree(kEtc);
    for (const Change &change : changes()) {
        SCOPED_TRACE(change.args[0]);
        // The switch file is missing too, which is nothing to report.
        expect_failure(change, lock_refusal(change, "", ENOENT), kEtc, {});
        EXPECT_FALSE(file_exists(kEtc));
    }
}

// A result that never reaches its reader is no success: with standard
// output on a full disk, each program fails with a message. A grant that
// made a new range has made it all the same; the status tells its caller
// that it never learnt which.
TEST_F(FaultsTest, OutputToAFullDisk) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full: " << strerror(errno);
    lay_out(kEtc, initial_files());
    write_file(kSubuid, kEarlier);
    const std::vector<std::vector<std::string>> runs = {
        {"subid-list", "alice"},
        {"subid-owners", "100000"},
        {"subid-grant", "alice"},
        {"subid-grant", "-n", "alice"},
    };
    for (std::vector<std::string> args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const std::string program = args[0];
        args[0] = bin_path(program);
        const RunResult r = run_onto_full_disk(args);
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, program + ": write error: " + strerror(ENOSPC) + "\n");
    }
    EXPECT_EQ(read_file(kSubuid), kEarlier + "alice:165536:65536\n");
}

}  // namespace
