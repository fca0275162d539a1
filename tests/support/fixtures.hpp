#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvik::test {

// A fresh directory under the system temporary directory, removed with all
// its contents when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
bool file_exists(const std::string &path);
void remove_tree(const std::string &path);
void make_dirs(const std::string &path, mode_t mode = 0755);
// Name and content of each entry of a directory but "." and ".."; empty
// when it cannot be listed.
std::map<std::string, std::string> files_in(const std::string &dir);

// Redirects tarvik_logfd to a temporary file for the lifetime of the object.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text();

  private:
    FILE *previous_;
    FILE *file_;
};

struct RunResult {
    int status = -1;  // raw wait status
    std::string out;
    std::string err;
    int exit_code() const;
};

// Runs a program with the given argument vector, feeding it stdin_data.
// env null: a minimal environment (PATH only).
RunResult run_program(const std::vector<std::string> &argv, const std::string &stdin_data = "",
                      const std::vector<std::string> *env = nullptr);
// Runs a program with an empty environment and its standard output on
// /dev/full, where every write fails with ENOSPC.
RunResult run_onto_full_disk(const std::vector<std::string> &argv);
// Runs body in a child process with the same standard input and output
// arrangement; the child exits with body's result.
RunResult run_in_child(const std::function<int()> &body, const std::string &stdin_data = "");

// Path of a built program in the build tree's bin/ folder.
std::string bin_path(const std::string &program);

// Whether this build has a sandbox root for the fixed system paths. Without
// one (a user's plain build) the paths are the device's own, so tests that
// write there are skipped rather than touch the real system.
bool has_sandbox();
#define TARVIK_REQUIRE_SANDBOX()                                                         \
    do {                                                                                 \
        if (!::tarvik::test::has_sandbox())                                              \
            GTEST_SKIP() << "this test needs a build with TARVIK_ROOT set to a sandbox " \
                            "directory (scripts/test.sh makes one)";                     \
    } while (0)

// The sandbox root that fixed paths are built on in test builds; throws
// when the build has none (call TARVIK_REQUIRE_SANDBOX first in SetUp).
struct NoSandbox : std::runtime_error {
    NoSandbox() : std::runtime_error("this test needs a build with TARVIK_ROOT set") {}
};
std::string sandbox_root();
// Empties the sandbox and lays out system/etc, system/bin and system/xbin.
void reset_sandbox();
// One recorded run of a stand-in program.
struct StandinCall {
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;
    uid_t uid = 0;  // real IDs the run had
    gid_t gid = 0;
};
// Who a stand-in answers. The cache flush after a write-back runs the
// sandbox's sss_cache from every test process, also from tests that run
// beside a sandbox test: a stand-in installed for this test only answers
// to the process group of the test that installed it (the test becomes
// the leader of its own group) and looks absent (exit status 127, nothing
// recorded) to every other process.
enum class StandinScope { Anyone, ThisTest };
// Installs an executable stand-in at `path` (absolute, normally inside the
// sandbox) that records each run's argument and environment vectors and
// real IDs, and exits with `status`.
void install_standin(const std::string &path, int status,
                     StandinScope scope = StandinScope::Anyone);
// The runs recorded by the stand-in at `path`, in call order.
std::vector<StandinCall> standin_calls(const std::string &path);

}  // namespace tarvik::test
