// Lock files: taking, sharing within a process, stale takeover and refusals.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal.hpp"
#include "tests/engine/test_db.hpp"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace tarvik::engine {
void PrintTo(Takeover takeover, std::ostream *out) {
    *out << (takeover == Takeover::taken  ? "taken"
             : takeover == Takeover::lost ? "lost"
                                          : "failed");
}
}  // namespace tarvik::engine

namespace {

int g_waits = 0;
void count_wait(unsigned seconds) {
    g_waits += static_cast<int>(seconds);
}

class LockTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "db";
    std::string lock = path + ".lock";
    commonio_db db = make_kv_db(path);
    tarvik::engine::LockWait saved_wait = tarvik::engine::set_lock_wait(count_wait);

    void SetUp() override {
        g_waits = 0;
        write_file(path, "a:1\n");
    }
    void TearDown() override {
        commonio_unlock(&db);
        tarvik::engine::set_lock_wait(saved_wait);
    }
    // No PID file of any attempt may be left beside the database.
    void expect_no_pid_file() { EXPECT_FALSE(file_exists(path + "." + std::to_string(getpid()))); }
};

pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string pid_text(pid_t pid) {
    return std::to_string(pid) + std::string(1, '\0');
}

// What one commonio_lock call did: result, errno (of a failure), waits
// between attempts, then the messages written.
std::string lock_outcome(commonio_db &db) {
    g_waits = 0;
    LogCapture log;
    errno = 0;
    int result = commonio_lock(&db);
    int error = errno;
    return (result == 1 ? "locked" : std::to_string(result) + " " + strerror(error)) +
           " waits=" + std::to_string(g_waits) + "\n" + log.text();
}

// What `body` returned when run in a child process, and that child's ID. A
// child still running after some seconds is ended: a lock call that blocks
// fails the test rather than hanging it.
struct ChildOutcome {
    int status;  // raw wait status; exit status 77 when body chose to skip
    pid_t pid;
    std::string text;
};
ChildOutcome in_child(const std::function<std::string()> &body) {
    RunResult run = run_in_child([&] {
        alarm(10);
        std::string text = std::to_string(getpid()) + "\n" + body();
        fputs(text.c_str(), stdout);
        return 0;
    });
    const size_t newline = run.out.find('\n');
    if (newline == std::string::npos) return {run.status, 0, run.out + run.err};
    return {run.status, std::stoi(run.out.substr(0, newline)), run.out.substr(newline + 1)};
}

// A private mount namespace for the calling process, so that what it mounts
// or unmounts reaches no one else.
bool private_mounts() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Starts `contenders` processes that try the lock of `db` all at once and
// keep whatever they got until every one has tried (so that no lock turns
// stale within the round); returns how many came away holding it.
int count_holders(commonio_db &db, int contenders) {
    int go[2], results[2], release[2];
    if (pipe(go) != 0 || pipe(results) != 0 || pipe(release) != 0) return -1;
    std::vector<pid_t> children;
    for (int i = 0; i < contenders; ++i) {
        pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            close(release[1]);
            char byte;
            (void)!read(go[0], &byte, 1);
            byte = commonio_lock_nowait(&db, false) == 1 ? '1' : '0';
            (void)!write(results[1], &byte, 1);
            (void)!read(release[0], &byte, 1);
            _exit(0);
        }
        children.push_back(child);
    }
    close(go[0]);
    close(go[1]);  // every contender starts now
    close(results[1]);
    int holders = 0;
    char byte;
    for (int i = 0; i < contenders && read(results[0], &byte, 1) == 1; ++i) holders += byte == '1';
    close(results[0]);
    close(release[0]);
    close(release[1]);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    return holders;
}

TEST_F(LockTest, LockHoldsThePidAndCountsOncePerHandle) {
    ASSERT_EQ(commonio_lock(&db), 1);
    EXPECT_EQ(read_file(lock), pid_text(getpid()));
    EXPECT_EQ(held_lock_count, 1);
    ASSERT_EQ(commonio_lock(&db), 1);
    EXPECT_EQ(held_lock_count, 1);
    expect_no_pid_file();

    EXPECT_EQ(commonio_unlock(&db), 1);
    EXPECT_FALSE(file_exists(lock));
    EXPECT_EQ(held_lock_count, 0);
    EXPECT_EQ(commonio_unlock(&db), 0);
}

TEST_F(LockTest, StaleLockIsTakenOverAtOnce) {
    write_file(lock, pid_text(dead_pid()), 0600);
    LogCapture log;
    ASSERT_EQ(commonio_lock(&db), 1);
    EXPECT_EQ(g_waits, 0);
    EXPECT_EQ(read_file(lock), pid_text(getpid()));
    EXPECT_EQ(log.text(), "");
    expect_no_pid_file();
}

// A locker killed while its PID file had a name leaves it behind; the next
// one to take the lock removes it. Files that only look like one stay.
TEST_F(LockTest, PidFilesOfDeadLockersGoWithTheNextLock) {
    const pid_t dead = dead_pid(), other = dead_pid(), linked = dead_pid();
    auto pid_file = [](pid_t pid) { return "db." + std::to_string(pid); };
    const std::map<std::string, std::string> staying = {
        {"db", "a:1\n"},
        {"db.1", pid_text(1)},                              // init runs
        {"db.0" + std::to_string(dead), pid_text(dead)},    // not the name a locker gives it
        {pid_file(other), std::to_string(other) + "\n"},    // not what a locker writes
        {pid_file(other) + "x", pid_text(other)},           // not a process ID
        {"other." + std::to_string(dead), pid_text(dead)},  // another database's
        {"target", pid_text(linked)},
    };
    for (const auto &[name, content] : staying) write_file(dir / name, content, 0600);
    // Not a file of its own.
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / pid_file(linked)).c_str()), 0);
    write_file(dir / pid_file(dead), pid_text(dead), 0600);

    ASSERT_EQ(commonio_lock(&db), 1);
    std::map<std::string, std::string> expected = staying;
    expected["db.lock"] = pid_text(getpid());
    expected[pid_file(linked)] = pid_text(linked);
    EXPECT_EQ(files_in(dir.path()), expected);
}

TEST_F(LockTest, ExactlyOneOfManyContendersTakesOverAStaleLock) {
    const std::string stale = pid_text(dead_pid());
    for (int round = 0; round < 40; ++round) {
        write_file(lock, stale, 0600);
        ASSERT_EQ(count_holders(db, 12), 1) << "round " << round;
    }
}

void no_wait(unsigned) {}

// Processes that lock, add one to a counter and unlock, all at once: none
// may fail for another reason than a busy lock (one released under a
// contender's eyes is no error) and no increment may be lost.
TEST_F(LockTest, ContendersTakeTurns) {
    tarvik::engine::set_lock_wait(no_wait);
    const std::string counter = dir / "counter";
    write_file(counter, "0");
    constexpr int kProcesses = 16, kTurns = 20;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t child = fork();
        if (child == 0) {
            LogCapture quiet;
            for (int turn = 0; turn < kTurns; ++turn) {
                // Without pauses a busy lock often outlasts the attempts;
                // any other failure is a fault.
                while (commonio_lock(&db) != 1) {
                    if (errno != EEXIST) _exit(1);
                }
                write_file(counter, std::to_string(std::stoi(read_file(counter)) + 1));
                commonio_unlock(&db);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(read_file(counter), std::to_string(kProcesses * kTurns));
}

// This process's ID in a new file without a name beside the database, as
// a locker writes it; -1 where the file system has no such files.
int unnamed_pid_file(const std::string &dir) {
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const std::string text = pid_text(getpid());
    if (fd >= 0 && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// The takeover on its own, with the other processes' parts played by the
// test between finding the lock stale and replacing it; with a named PID
// file and with one without a name.
TEST_F(LockTest, StaleLockIsReplacedOnlyWhileNoOneElseReplacesIt) {
    using tarvik::engine::Takeover;
    const std::string mine = path + ".mine", stale = pid_text(dead_pid());
    write_file(mine, pid_text(getpid()), 0600);
    struct Case {
        const char *meanwhile;
        std::function<int()> act;  // returns a descriptor to keep open, or -1
        Takeover expected;
        std::string lock_after;  // empty: no lock file
    } cases[] = {
        {"nothing", [] { return -1; }, Takeover::taken, pid_text(getpid())},
        {"another process is replacing it",
         [&] {
             int other = open(lock.c_str(), O_RDWR);
             flock(other, LOCK_EX);
             return other;
         },
         Takeover::lost, stale},
        {"another process replaced it",
         [&] {
             write_file(lock + ".new", "other", 0600);
             rename((lock + ".new").c_str(), lock.c_str());
             return -1;
         },
         Takeover::lost, "other"},
        {"another process took it and released it",
         [&] {
             unlink(lock.c_str());
             return -1;
         },
         Takeover::lost, ""},
    };
    for (bool named : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(named ? "named: " : "unnamed: ") + c.meanwhile);
            // An unnamed file can be linked only once: a new one each time.
            const int unnamed = named ? -1 : unnamed_pid_file(dir.path());
            if (!named && unnamed < 0) GTEST_SKIP() << "no unnamed files here: " << strerror(errno);
            unlink(lock.c_str());
            write_file(lock, stale, 0600);
            int fd = open(lock.c_str(), O_RDWR);
            int kept = c.act();
            EXPECT_EQ(tarvik::engine::replace_stale_lock(fd, {mine.c_str(), unnamed}, lock.c_str()),
                      c.expected);
            close(fd);
            if (kept >= 0) close(kept);
            if (unnamed >= 0) close(unnamed);
            EXPECT_EQ(file_exists(lock) ? read_file(lock) : "", c.lock_after);
        }
    }
}

TEST_F(LockTest, LiveHolderExhaustsTheRetrySchedule) {
    pid_t holder = fork();
    if (holder == 0) {
        pause();
        _exit(0);
    }
    write_file(lock, pid_text(holder), 0600);
    LogCapture log;
    errno = 0;
    EXPECT_EQ(commonio_lock(&db), 0);
    EXPECT_EQ(errno, EEXIST);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_EQ(g_waits, 14);  // 15 attempts, one second apart
    EXPECT_EQ(log.text(), "tarvik-test: lock " + lock + " already used by PID " +
                              std::to_string(holder) + "\n");
    EXPECT_FALSE(db.locked);
    EXPECT_EQ(held_lock_count, 0);
    expect_no_pid_file();
}

// Waiting only helps against a live holder: anything else fails at once,
// with its message written although it was not the last attempt.
TEST_F(LockTest, IncurableFailuresEndTheRetriesAtOnce) {
    const std::string missing = dir / "missing/db";
    commonio_db in_missing = make_kv_db(missing);
    mkdir(lock.c_str(), 0700);
    EXPECT_EQ(lock_outcome(in_missing),
              "0 No such file or directory waits=0\ntarvik-test: " + missing + "." +
                  std::to_string(getpid()) + ": No such file or directory\n");
    EXPECT_EQ(lock_outcome(db),
              "0 Invalid argument waits=0\ntarvik-test: " + lock + ": Is a directory\n");
    expect_no_pid_file();
}

TEST_F(LockTest, ReadOnlyFileSystemEndsTheRetriesAtOnce) {
    const std::string mount_point = dir / "ro", ro_path = mount_point + "/db";
    mkdir(mount_point.c_str(), 0755);
    ChildOutcome child = in_child([&] {
        if (!private_mounts() ||
            mount("tarvik-test", mount_point.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
            _exit(77);
        }
        commonio_db ro_db = make_kv_db(ro_path);
        return lock_outcome(ro_db);
    });
    if (WEXITSTATUS(child.status) == 77) GTEST_SKIP() << "no private read-only mount here";
    EXPECT_EQ(child.text, "0 Read-only file system waits=0\ntarvik-test: " + ro_path + "." +
                              std::to_string(child.pid) + ": Read-only file system\n");
}

// Objects planted where a locker creates its PID file or finds the lock:
// none is written through, read from if it could block, or waited on, and
// a file they point to is never changed. Each with an unnamed PID file and
// with /proc missing, where the PID file is named.
TEST_F(LockTest, PlantedObjectsAreNeitherFollowedNorWaitedOn) {
    struct Planted {
        const char *name;
        std::function<int(const std::string &victim, const std::string &at)> plant;
        mode_t type;
    };
    const Planted link_to_victim{
        "symbolic link", [](auto &victim, auto &at) { return symlink(victim.c_str(), at.c_str()); },
        S_IFLNK};
    const Planted hard_link{"hard link",
                            [](auto &victim, auto &at) { return link(victim.c_str(), at.c_str()); },
                            S_IFREG};
    const Planted fifo{"FIFO", [](auto &, auto &at) { return mkfifo(at.c_str(), 0600); }, S_IFIFO};
    const Planted directory{"directory", [](auto &, auto &at) { return mkdir(at.c_str(), 0700); },
                            S_IFDIR};
    // What a dead process with the same ID left behind: it must not make
    // the lock impossible.
    const Planted stale{"stale PID file",
                        [](auto &, auto &at) {
                            write_file(at, "1", 0600);
                            return 0;
                        },
                        S_IFREG};

    const std::string victim = dir / "victim";
    const std::string locked = "locked waits=0\n";
    const std::string pid_file_taken =
        "0 Invalid argument waits=0\ntarvik-test: " + path + ".PID: File exists\n";
    auto refused = [&](const std::string &why) {
        return "0 Invalid argument waits=0\ntarvik-test: " + lock + ": " + why + "\n";
    };
    const std::string victims_text =
        "0 Invalid argument waits=0\ntarvik-test: existing lock file " + lock +
        " with an invalid PID 'victim\n'\n";
    const struct Case {
        const Planted &planted;
        bool at_lock;            // else at FILE.<pid>
        std::string unnamed;     // outcome with an unnamed PID file
        std::string named_only;  // outcome with /proc missing
    } cases[] = {
        {link_to_victim, false, locked, pid_file_taken},
        {hard_link, false, locked, pid_file_taken},
        {fifo, false, locked, pid_file_taken},
        {directory, false, locked, pid_file_taken},
        {stale, false, locked, locked},
        {link_to_victim, true, refused("not a regular file"), refused("not a regular file")},
        {hard_link, true, victims_text, victims_text},
        {fifo, true, refused("not a regular file"), refused("not a regular file")},
        {directory, true, refused("Is a directory"), refused("Is a directory")},
    };
    const int probe = unnamed_pid_file(dir.path());
    if (probe < 0) GTEST_SKIP() << "no unnamed files here";
    close(probe);

    for (bool proc : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(proc ? "unnamed, " : "named, ") + c.planted.name + " at " +
                         (c.at_lock ? "the lock" : "the PID file"));
            auto planted_at = [&](pid_t pid) {
                return c.at_lock ? lock : path + "." + std::to_string(pid);
            };
            write_file(victim, "victim\n", 0644);
            ChildOutcome child = in_child([&] {
                if (!proc && (!private_mounts() || umount2("/proc", MNT_DETACH) != 0 ||
                              file_exists("/proc/self"))) {
                    _exit(77);
                }
                if (c.planted.plant(victim, planted_at(getpid())) != 0) return std::string("?");
                std::string outcome = lock_outcome(db);
                if (db.locked && read_file(lock) != pid_text(getpid())) outcome += "not our lock\n";
                commonio_unlock(&db);
                return outcome;
            });
            if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == 77)
                GTEST_SKIP() << "cannot unmount /proc here";
            ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status);

            std::string expected = proc ? c.unnamed : c.named_only;
            for (size_t p; (p = expected.find(".PID")) != std::string::npos;)
                expected.replace(p + 1, 3, std::to_string(child.pid));
            EXPECT_EQ(child.text, expected);
            EXPECT_EQ(read_file(victim), "victim\n");
            const std::string at = planted_at(child.pid);
            struct stat st;
            if (&c.planted == &stale && !proc) {
                EXPECT_FALSE(file_exists(at)) << "a stale PID file is replaced, then removed";
            } else {
                EXPECT_EQ(lstat(at.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0, c.planted.type);
            }
            if (!c.at_lock) {
                EXPECT_FALSE(file_exists(lock));
            }
            remove_tree(at);
        }
    }
}

// An unnamed PID file is ours only while the lock is its one name: a file
// that had a name already may be someone else's lock.
std::string g_named_file;
int open_named_file(const char *) {
    return open(g_named_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
}

TEST_F(LockTest, UnnamedFileWithANameIsNoLock) {
    g_named_file = dir / "named";
    tarvik::engine::UnnamedOpen saved = tarvik::engine::set_unnamed_open(open_named_file);
    LogCapture log;
    EXPECT_EQ(commonio_lock_nowait(&db, true), 0);
    tarvik::engine::set_unnamed_open(saved);
    EXPECT_EQ(log.text(), "tarvik-test: " + path + "." + std::to_string(getpid()) +
                              ": lock file already used\n");
    EXPECT_FALSE(db.locked);
    EXPECT_EQ(held_lock_count, 0);
}

TEST_F(LockTest, MalformedLockFilesAreReported) {
    struct Case {
        std::string content;
        std::string message;
    } cases[] = {
        {"", "tarvik-test: existing lock file " + lock + " without a PID\n"},
        {"123\n", "tarvik-test: existing lock file " + lock + " with an invalid PID '123\n'\n"},
        {"abc", "tarvik-test: existing lock file " + lock + " with an invalid PID 'abc'\n"},
        {"0", "tarvik-test: existing lock file " + lock + " with an invalid PID '0'\n"},
        {"-1", "tarvik-test: existing lock file " + lock + " with an invalid PID '-1'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        write_file(lock, c.content, 0600);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(commonio_lock_nowait(&db, true), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.text(), c.message);
        expect_no_pid_file();
    }
}

TEST_F(LockTest, GetPidAcceptsOnlyAWholeProcessId) {
    struct Case {
        const char *text;
        int ok;
        pid_t pid;
    } cases[] = {{"42", 1, 42},
                 {"2147483647", 1, 2147483647},
                 {"2147483648", 0, 0},
                 {"", 0, 0},
                 {"12x", 0, 0},
                 {" 7", 1, 7},
                 {"99999999999999999999", 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        pid_t pid = 0;
        EXPECT_EQ(get_pid(c.text, &pid), c.ok);
        if (c.ok) {
            EXPECT_EQ(pid, c.pid);
        }
    }
}

TEST_F(LockTest, OtherUsersGetOneAttemptAndPermissionDenied) {
    chmod(dir.path().c_str(), 0755);  // readable, not writable, by others
    std::string err_path = dir / "stderr";
    int err_fd = open(err_path.c_str(), O_CREAT | O_WRONLY, 0666);
    pid_t child = fork();
    if (child == 0) {
        dup2(err_fd, 2);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(90);
        int result = commonio_lock(&db);
        _exit(result == 0 && g_waits == 0 ? 0 : 91);
    }
    close(err_fd);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(err_path), "tarvik-test: Permission denied.\n");
    EXPECT_FALSE(file_exists(lock));
}

TEST_F(LockTest, UnlockDiscardsUnwrittenChanges) {
    ASSERT_EQ(commonio_lock(&db), 1);
    ASSERT_EQ(commonio_open(&db, O_RDWR), 1);
    KvRecord r{"b", "2"};
    kv_record view = r.view();
    ASSERT_EQ(commonio_append(&db, &view), 1);
    EXPECT_EQ(commonio_unlock(&db), 1);
    EXPECT_FALSE(db.is_open);
    EXPECT_EQ(read_file(path), "a:1\n");
    EXPECT_FALSE(file_exists(path + "-"));
    EXPECT_FALSE(file_exists(lock));
}

}  // namespace
