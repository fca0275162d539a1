#include "tests/support/fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tarvik/common.h"
#include "tarvik/paths.h"

namespace fs = std::filesystem;

namespace tarvik::test {

TempDir::TempDir() {
    // mkdtemp replaces the six X characters inside this buffer, so path_ can be taken from it only
    // after the call succeeded.
    std::string pattern = (fs::temp_directory_path() / "tarvik-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    remove_tree(path_);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // An empty file sets failbit on text, not an exception, so the result is simply an empty
    // string.
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path);
        out << content;
        // Buffered bytes may fail only when they reach the file, so the flush turns a late write
        // error into an exception.
        if (!out.flush()) throw std::runtime_error("cannot write " + path);
    }
    // Set explicitly because the umask would trim the creation mode. Coming after the write, it
    // also allows a mode without write permission on a new file.
    if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

bool file_exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path) {
    // Errors are dropped, which lets the TempDir destructor call this without throwing.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void make_dirs(const std::string &path, mode_t mode) {
    fs::create_directories(path);
    // Only the last directory gets this mode; parents created on the way keep the default one.
    chmod(path.c_str(), mode);
}

std::map<std::string, std::string> files_in(const std::string &dir) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir, error))
        files[entry.path().filename().string()] = read_file(entry.path().string());
    return files;
}

LogCapture::LogCapture() : previous_(tarvik_logfd), file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    tarvik_logfd = file_;
}

LogCapture::~LogCapture() {
    // Restored before the close, so tarvik_logfd does not point at a closed stream. Nested
    // captures must end in reverse order.
    tarvik_logfd = previous_;
    std::fclose(file_);
}

std::string LogCapture::text() {
    std::fflush(file_);
    std::string result;
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) result.append(buffer, n);
    // Back to the end, so that later log output is appended and the next call returns the whole
    // text again.
    std::fseek(file_, 0, SEEK_END);
    return result;
}

int RunResult::exit_code() const {
    // A wait status of 0x0100 gives 1; death by a signal gives -1, as does the initial status of
    // -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// The pointers borrow from items, which must outlive the result and stay unchanged. The closing
// null is what execve needs to find the end.
std::vector<char *> c_vector(const std::vector<std::string> &items) {
    std::vector<char *> result;
    for (const auto &item : items) result.push_back(const_cast<char *>(item.c_str()));
    result.push_back(nullptr);
    return result;
}

// A program may end without reading all its input; writing to it then ends
// the input instead of killing the test. Taken in the parent only, after
// the fork: the program under test keeps the default action.
class SigpipeIgnored {
  public:
    SigpipeIgnored() {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &saved_);
    }
    ~SigpipeIgnored() { sigaction(SIGPIPE, &saved_, nullptr); }
    SigpipeIgnored(const SigpipeIgnored &) = delete;
    SigpipeIgnored &operator=(const SigpipeIgnored &) = delete;

  private:
    struct sigaction saved_;
};

// Feeds stdin and drains stdout and stderr together, so that neither side
// blocks on a full pipe (in_fd must not block). EPIPE ends the input.
void pump(int in_fd, const std::string &input, int out_fd, int err_fd, RunResult &result) {
    const SigpipeIgnored ignore_broken_pipe;
    size_t written = 0;
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    // The outputs decide when to stop, not the input: a program may finish without reading
    // everything.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int count = 0;
        if (in_fd >= 0) fds[count++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            // Hang-ups and errors arrive in revents unasked, so any nonzero value is acted on; the
            // read or write then reports what happened.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                ssize_t n = write(in_fd, input.data() + written, input.size() - written);
                // A pipe may take only part. Of 100000 bytes, a first write of 65536 leaves 34464
                // to offer after the next poll.
                if (n > 0) written += n;
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n < 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            std::string &sink = fds[i].fd == out_fd ? result.out : result.err;
            if (n > 0) {
                sink.append(buffer, n);
            } else {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
}
}  // namespace

RunResult run_program(const std::vector<std::string> &argv, const std::string &stdin_data,
                      const std::vector<std::string> *env) {
    static const std::vector<std::string> minimal_env = {"PATH=/usr/bin:/bin"};
    if (env == nullptr) env = &minimal_env;
    auto args = c_vector(argv);
    auto envp = c_vector(*env);
    return run_in_child(
        [&] {
            execve(args[0], args.data(), envp.data());
            return 127;
        },
        stdin_data);
}

RunResult run_onto_full_disk(const std::vector<std::string> &argv) {
    auto args = c_vector(argv);
    return run_in_child([&] {
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        // dup2 drops the pipe from descriptor 1, so result.out stays empty, and the copy survives
        // execve although full itself does not. 125 tells a failed setup from a failed execve,
        // 127.
        if (full < 0 || dup2(full, 1) < 0) return 125;
        char *envp[] = {nullptr};
        execve(args[0], args.data(), envp);
        return 127;
    });
}

RunResult run_in_child(const std::function<int()> &body, const std::string &stdin_data) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // Output still buffered here would be copied by fork and printed a second time by the child's
    // own flush.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A body that does not exec must not hold the other ends itself, or
        // its standard input would never reach end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        const int status = body();
        std::fflush(nullptr);
        // Skips exit handlers and static destructors, which belong to the parent's test run.
        _exit(status);
    }
    // While the parent held the write ends of out and err, pump would never see end of file on
    // them.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Affects only the parent's write end; the child's standard input stays blocking.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    RunResult result;
    {
        SigpipeIgnored sigpipe;
        pump(in[1], stdin_data, out[0], err[0], result);
    }
    // Reaped only after draining, since a child stuck on a full pipe would never exit.
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

std::string bin_path(const std::string &program) {
    return std::string(TARVIK_TEST_BIN_DIR) + "/" + program;
}

bool has_sandbox() {
    return TARVIK_ROOT[0] != '\0';
}

std::string sandbox_root() {
    std::string root = TARVIK_ROOT;
    if (root.empty()) throw NoSandbox();
    return root;
}

void reset_sandbox() {
    // Throws NoSandbox in a build without a root, before anything is removed.
    std::string root = sandbox_root();
    remove_tree(root);
    for (const char *dir : {"/system/etc", "/system/bin", "/system/xbin"}) make_dirs(root + dir);
}

void install_standin(const std::string &path, int status, StandinScope scope) {
    std::error_code ignored;
    // A group file left by an earlier ThisTest install would restrict this one too.
    fs::remove(path + ".group", ignored);
    if (scope == StandinScope::ThisTest) {
        // A session leader already leads its own group (EPERM).
        if (setpgid(0, 0) != 0 && getpgrp() != getpid()) throw std::runtime_error("setpgid failed");
        // Written before the executable is copied, so other groups are already shut out when the
        // new program appears.
        write_file(path + ".group", std::to_string(getpgrp()) + "\n");
    }
    fs::copy_file(TARVIK_TEST_RECORDER, path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    write_file(path + ".status", std::to_string(status) + "\n");
    fs::remove(path + ".calls", ignored);
}

std::vector<StandinCall> standin_calls(const std::string &path) {
    std::vector<StandinCall> calls;
    // No record file means no recorded run, whereas read_file would throw.
    if (!file_exists(path + ".calls")) return calls;
    std::string text = read_file(path + ".calls");
    StandinCall current;
    size_t pos = 0;
    while (pos < text.size()) {
        char tag = text[pos];
        if (tag == '-') {
            calls.push_back(std::move(current));
            current = {};
            pos += 2;
            continue;
        }
        size_t colon = text.find(':', pos);
        size_t length = std::stoul(text.substr(pos + 1, colon - pos - 1));
        std::string value = text.substr(colon + 1, length);
        if (tag == 'a')
            current.argv.push_back(value);
        else if (tag == 'e')
            current.env.push_back(value);
        else if (tag == 'u')
            current.uid = static_cast<uid_t>(std::stoul(value));
        else if (tag == 'g')
            current.gid = static_cast<gid_t>(std::stoul(value));
        // For "a3:foo" and its newline at position 0, the colon is at 2, the length is 3, the
        // value starts at 3 and the next field at 7. Counting by length keeps newlines and colons
        // inside values intact.
        pos = colon + 1 + length + 1;
    }
    return calls;
}

}  // namespace tarvik::test
