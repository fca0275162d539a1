// A changing operation killed with SIGKILL at each step of its lock and
// write-back: the database file is always the old or the new version whole,
// and the next run takes over the dead process's lock and succeeds, leaving
// nothing of it behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal.hpp"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tarvik/subid.h"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;
using tarvik::engine::WritebackStep;

namespace {

constexpr WritebackStep kSteps[] = {
    WritebackStep::pid_written,   WritebackStep::backed_up, WritebackStep::temporary_written,
    WritebackStep::before_rename, WritebackStep::renamed,   WritebackStep::before_unlock,
};

const char *step_name(WritebackStep step) {
    switch (step) {
        case WritebackStep::pid_written:
            return "after writing the lock's PID file";
        case WritebackStep::backed_up:
            return "after the backup";
        case WritebackStep::temporary_written:
            return "after writing the temporary file";
        case WritebackStep::before_rename:
            return "before the rename";
        case WritebackStep::renamed:
            return "after the rename";
        case WritebackStep::before_unlock:
            return "before the unlock";
    }
    return "?";
}

// The child's side: each step passed is reported on a pipe, and at the
// chosen one the child waits for the test to kill it.
int g_report_fd = -1;
WritebackStep g_stop_at;

void report_step(WritebackStep step) {
    const char byte = static_cast<char>(step);
    if (write(g_report_fd, &byte, 1) != 1) _exit(2);
    if (step == g_stop_at) {
        for (;;) pause();
    }
}

struct KilledRun {
    pid_t pid = -1;
    std::vector<WritebackStep> passed;  // the last one is where it stood
    int status = 0;
};

// Runs change() in a child, which the test kills with SIGKILL as soon as it
// stands at step `at`.
KilledRun kill_at(WritebackStep at, const std::function<bool()> &change) {
    KilledRun run;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return run;
    std::fflush(nullptr);
    const pid_t pid = run.pid = fork();
    if (pid == 0) {
        close(report[0]);
        g_report_fd = report[1];
        g_stop_at = at;
        tarvik::engine::set_step_hook(report_step);
        _exit(change() ? 0 : 1);
    }
    close(report[1]);
    char byte;
    ssize_t got;
    while ((got = read(report[0], &byte, 1)) == 1 || (got < 0 && errno == EINTR)) {
        if (got != 1) continue;
        run.passed.push_back(static_cast<WritebackStep>(byte));
        if (run.passed.back() == at) break;
    }
    close(report[0]);
    if (pid > 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
    }
    return run;
}

// Name and content of each file in the database's directory whose name
// starts with the database's: the file, its backup, temporary files, the
// lock and PID files.
std::map<std::string, std::string> files_of(const std::string &database) {
    const size_t slash = database.rfind('/');
    const std::string base = database.substr(slash + 1);
    std::map<std::string, std::string> files = files_in(database.substr(0, slash));
    std::erase_if(files, [&](const auto &file) { return !file.first.starts_with(base); });
    return files;
}

// One kind of change: the file before and after it, the change itself as
// the killed child makes it, and the next run with what it must leave.
struct Operation {
    std::string path, old_text, new_text;
    std::function<bool()> change;
    // Runs the next change on the file left as `state`, and checks its
    // result; returns the content that change must give.
    std::function<std::string(const std::string &state)> next_run;
};

// The database's mode: readable by its group, as a shadow file may be.
constexpr mode_t kMode = 0640;

// How the killed child writes its lock's PID file: without a name, as
// wherever the file system allows, or named, as where it does not.
enum class PidFiles { unnamed, named };

int refuse_unnamed(const char *) {
    errno = EOPNOTSUPP;
    return -1;
}

// Whether this machine makes unnamed files beside the database.
bool unnamed_files_beside(const std::string &path) {
    int fd = open(path.substr(0, path.rfind('/')).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void check_kills(const Operation &op, PidFiles pid_files = PidFiles::unnamed) {
    const size_t slash = op.path.rfind('/');
    const std::string base = op.path.substr(slash + 1);
    const bool named = pid_files == PidFiles::named || !unnamed_files_beside(op.path);
    std::function<bool()> change = op.change;
    if (pid_files == PidFiles::named) {
        change = [&op] {
            tarvik::engine::set_unnamed_open(refuse_unnamed);
            return op.change();
        };
    }
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        const WritebackStep step = kSteps[i];
        SCOPED_TRACE(step_name(step));
        for (const auto &[name, content] : files_of(op.path))
            remove_tree(op.path.substr(0, slash + 1) + name);
        write_file(op.path, op.old_text, kMode);

        const KilledRun run = kill_at(step, change);
        ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
        EXPECT_EQ(run.passed, std::vector<WritebackStep>(kSteps, kSteps + i + 1));

        // The new file takes the name at the rename and at no other moment.
        // A temporary file left behind is whole; the lock names the dead.
        // Before the lock is linked, only a named PID file can be left.
        const bool renamed = step >= WritebackStep::renamed;
        const std::string state = renamed ? op.new_text : op.old_text;
        const std::string pid = std::to_string(run.pid) + '\0';
        std::map<std::string, std::string> expected = {{base, state}};
        if (step == WritebackStep::pid_written) {
            if (named) expected[base + "." + std::to_string(run.pid)] = pid;
        } else {
            expected[base + "-"] = op.old_text;
            expected[base + ".lock"] = pid;
        }
        if (step == WritebackStep::temporary_written || step == WritebackStep::before_rename)
            expected[base + "+"] = op.new_text;
        EXPECT_EQ(files_of(op.path), expected);
        // What is left behind shows no more than the database does.
        for (const auto &[name, content] : expected) {
            struct stat st;
            ASSERT_EQ(stat((op.path.substr(0, slash + 1) + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777 & ~kMode, 0u) << name;
        }

        const std::string next = op.next_run(state);
        EXPECT_EQ(files_of(op.path),
                  (std::map<std::string, std::string>{{base, next}, {base + "-", state}}));
    }
}

class KillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        write_file(TARVIK_PATH_NSSWITCH, "passwd: files\nsubid: files\n");
    }
};

// Each grant -n adds the next 65536 IDs after the last record.
std::string grant_line(size_t records) {
    return "alice:" + std::to_string(100000 + 65536 * records) + ":65536\n";
}

size_t lines_in(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

Operation subordinate_id_grant() {
    Operation op;
    op.path = TARVIK_PATH_SUBUID;
    op.old_text = grant_line(0);
    op.new_text = grant_line(0) + grant_line(1);
    op.change = [] {
        subid_record range{const_cast<char *>("alice"), 0, 65536};
        return subid_claim_uid_range(&range, false);
    };
    op.next_run = [](const std::string &state) {
        const RunResult r = run_program({bin_path("subid-grant"), "-n", "alice"});
        const std::string line = grant_line(lines_in(state));
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, "Subuid range " + line.substr(6, line.size() - 7) + "\n");
        EXPECT_EQ(r.err, "");
        return state + line;
    };
    return op;
}

TEST_F(KillTest, SubordinateIdGrant) {
    check_kills(subordinate_id_grant());
}

// Where the lock's PID file has a name, a locker killed before removing it
// leaves it behind; the next one to take the lock removes it.
TEST_F(KillTest, SubordinateIdGrantWithNamedPidFiles) {
    check_kills(subordinate_id_grant(), PidFiles::named);
}

// A shadow record as the test gives it: password and day of last change.
bool update_shadow(const char *name, const char *password, long lstchg) {
    std::string n = name, p = password;
    const spwd record = {n.data(), p.data(), lstchg, 0, 99999, 7, -1, -1, ~0UL};
    bool ok = spw_lock() != 0 && spw_open(O_CREAT | O_RDWR) != 0 && spw_update(&record) != 0;
    ok = spw_close() != 0 && ok;
    return spw_unlock() != 0 && ok;
}

TEST_F(KillTest, ShadowUpdate) {
    Operation op;
    op.path = TARVIK_PATH_SHADOW;
    op.old_text = "root:*:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\n";
    op.new_text = "root:*:19000:0:99999:7:::\nalice:$6$salt$hash:19001:0:99999:7:::\n";
    op.change = [] { return update_shadow("alice", "$6$salt$hash", 19001); };
    op.next_run = [](const std::string &state) {
        const RunResult r = run_in_child([] { return update_shadow("bob", "!", 19002) ? 0 : 1; });
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.err, "");
        return state + "bob:!:19002:0:99999:7:::\n";
    };
    check_kills(op);
}

}  // namespace
