/*
 * Generates a repeatable directory tree for benchmarks, runs outside tools on it and provides the
 * directory it lives in. build_tree hands a shape to a Builder, which makes the directories first
 * and the files next, because the later steps pick their places and targets from those two lists.
 * Failing to create an entry throws, while a file system that refuses ACLs or user attributes
 * merely leaves them out; the returned statistics count what was really made. run_tool starts a
 * program and waits for it, and BenchDir deletes its directory only if it created it.
 */
#include "tree_fixture.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

extern char **environ;

namespace tarvik::bench {

namespace {

struct Dir {
    std::string path;  // relative to the root; "" for the root
    int depth;
    int parent;  // index in the list of directories
};

// Does not return. The message ends with the text for errno as it stands at the call, as in "mkdir
// /tmp/t: File exists".
void fail(const std::string &what, const std::string &path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Builds one tree; the random choices come from one seeded generator, in a
// fixed order, so the same shape always gives the same tree.
class Builder {
  public:
    Builder(const std::string &root, const TreeShape &shape)
        : root_(root), shape_(shape), random_(shape.seed) {}

    // The order matters twice: links, modes, ACLs and attributes need the lists filled by the
    // first two steps, and each step draws from the same generator, so moving one or adding a draw
    // changes what follows.
    TreeStats build() {
        make_directories();
        make_files();
        make_sparse_files();
        make_symlinks();
        make_hard_links();
        make_fifos();
        set_special_modes();
        set_acls();
        set_xattrs();
        return stats_;
    }

  private:
    // Needs a count above zero, since it divides by it. The standard fixes the output of mt19937
    // but not that of its distributions, so a plain remainder gives the same picks with any
    // standard library.
    int pick(int count) { return static_cast<int>(random_() % static_cast<uint32_t>(count)); }
    std::string full(const std::string &relative) const {
        return relative.empty() ? root_ : root_ + "/" + relative;
    }
    std::string entry(const Dir &dir, const std::string &name) const {
        return dir.path.empty() ? name : dir.path + "/" + name;
    }
    // The reference points into dirs_, so it holds only while no directory is added.
    const Dir &any_dir() { return dirs_[pick(static_cast<int>(dirs_.size()))]; }
    // Needs at least one file, so a shape that asks for links must ask for files too.
    const std::string &any_file() { return files_[pick(static_cast<int>(files_.size()))]; }

    void make_directories() {
        if (mkdir(root_.c_str(), 0755) != 0) fail("mkdir", root_);
        dirs_.push_back({"", 0, 0});
        // The count includes the root: 1000 files at 20 a directory give 50, the root and d1 to
        // d49. The 20 is an average, as files land at random.
        const int count = std::max(1, shape_.files / std::max(1, shape_.files_per_dir));
        for (int i = 1; i < count; ++i) {
            // A directory already at the limit gives way to its ancestors: with max_depth 3, a
            // pick at depth 3 moves to its parent at depth 2, and the new one sits at depth 3. The
            // climb can end at the root, depth 0, so max_depth must be at least 1.
            int parent = pick(static_cast<int>(dirs_.size()));
            while (dirs_[parent].depth >= shape_.max_depth) parent = dirs_[parent].parent;
            Dir dir{entry(dirs_[parent], "d" + std::to_string(i)), dirs_[parent].depth + 1, parent};
            if (mkdir(full(dir.path).c_str(), 0755) != 0) fail("mkdir", full(dir.path));
            dirs_.push_back(dir);
        }
        stats_.directories = static_cast<int>(dirs_.size());
    }
    size_t file_size() {
        // The roll is in thousandths, hence the percentage times ten. With 5 per mille large and
        // 20 percent medium, rolls 0 to 4 are large, 5 to 204 medium and the rest small. Small
        // files may be empty; large ones stay below 1 MiB, the length of the content write_file
        // has.
        const int roll = pick(1000);
        if (roll < shape_.large_per_mille) return (64 << 10) + pick(960 << 10);
        if (roll < shape_.large_per_mille + shape_.medium_percent * 10)
            return (4 << 10) + pick(60 << 10);
        return pick(4 << 10);
    }

    void write_file(const std::string &relative, size_t size) {
        static const std::string content = [] {
            std::string bytes(1 << 20, '\0');
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
            return bytes;
        }();
        const std::string path = full(relative);
        // O_EXCL turns a name already present into an error, so files are never silently
        // overwritten.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) fail("create", path);
        bool ok = write(fd, content.data(), size) == static_cast<ssize_t>(size);
        // close comes first in the condition so that it runs even after a failed write, and its
        // own error counts too.
        ok = close(fd) == 0 && ok;
        if (!ok) fail("write", path);
        stats_.bytes += size;
        ++stats_.files;
    }

    void make_files() {
        for (int i = 0; i < shape_.files; ++i) {
            std::string relative = entry(any_dir(), "f" + std::to_string(i));
            write_file(relative, file_size());
            files_.push_back(relative);
        }
    }

    void make_sparse_files() {
        for (int i = 0; i < shape_.sparse_files; ++i) {
            const std::string path = full(entry(any_dir(), "s" + std::to_string(i)));
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) fail("create", path);
            const char block[4096] = {'x'};
            // One block at each end of 4 MiB leaves a hole between them. Only the 8 KiB written
            // are added to the bytes, and the file stays out of files_, so no link, ACL or
            // attribute step picks it.
            bool ok = pwrite(fd, block, sizeof block, 0) == sizeof block &&
                      pwrite(fd, block, sizeof block, (4 << 20) - sizeof block) == sizeof block;
            ok = close(fd) == 0 && ok;
            if (!ok) fail("write", path);
            stats_.bytes += 2 * sizeof block;
            ++stats_.files;
        }
    }

    // A third each: absolute into the tree, relative to the link's own
    // directory, and dangling.
    void make_symlinks() {
        for (int i = 0; i < shape_.symlinks; ++i) {
            const Dir &dir = any_dir();
            std::string target;
            // An absolute target names this root, so a copied link still points into the original
            // tree.
            if (i % 3 == 0) {
                target = full(any_file());
            } else if (i % 3 == 1) {
                // One "../" a level climbs to the root: a link in d1/d4 to d2/f7 reads
                // "../../d2/f7".
                for (int up = 0; up < dir.depth; ++up) target += "../";
                target += any_file();
            } else {
                target = "missing-" + std::to_string(i);
            }
            const std::string path = full(entry(dir, "l" + std::to_string(i)));
            if (symlink(target.c_str(), path.c_str()) != 0) fail("symlink", path);
            ++stats_.symlinks;
        }
    }

    void make_hard_links() {
        for (int i = 0; i < shape_.hard_links; ++i) {
            // The file and the directory are drawn in separate statements, which fixes the order
            // of the draws.
            const std::string target = full(any_file());
            const std::string path = full(entry(any_dir(), "h" + std::to_string(i)));
            if (link(target.c_str(), path.c_str()) != 0) fail("link", path);
            ++stats_.hard_links;
        }
    }

    void make_fifos() {
        for (int i = 0; i < shape_.fifos; ++i) {
            const std::string path = full(entry(any_dir(), "p" + std::to_string(i)));
            if (mkfifo(path.c_str(), 0640) != 0) fail("mkfifo", path);
            ++stats_.fifos;
        }
    }

    // Modes a copy must keep exactly: setuid, private, setgid directory.
    void set_special_modes() {
        if (files_.size() >= 2) {
            // chmod sets these bits exactly, whereas the umask trims the modes given to open and
            // mkdir.
            chmod(full(files_[0]).c_str(), 04755);
            chmod(full(files_[1]).c_str(), 0700);
        }
        if (dirs_.size() >= 2) chmod(full(dirs_[1].path).c_str(), 02775);
    }

    // Text that does not parse throws, but a refusal by the file system only returns false and is
    // not counted.
    bool set_acl(const std::string &path, acl_type_t type, const char *text) {
        acl_t acl = acl_from_text(text);
        if (acl == nullptr) fail("acl_from_text", text);
        const bool ok = acl_set_file(path.c_str(), type, acl) == 0;
        acl_free(acl);
        if (ok) ++stats_.acls;
        return ok;
    }

    void set_acls() {
        // Spreads the ACLs over the list: 10 among 1000 files gives a step of 100, so files 0, 100
        // and on to 900. With fewer files than ACLs the step is 1 and the loop stops at the last
        // file. The first refusal also skips the directory below.
        const int step =
            std::max(1, static_cast<int>(files_.size()) / std::max(1, shape_.acl_files));
        for (int i = 0; i < shape_.acl_files && i * step < static_cast<int>(files_.size()); ++i) {
            if (!set_acl(full(files_[i * step]), ACL_TYPE_ACCESS,
                         "u::rw-,u:4242:r--,g::r--,m::r--,o::---"))
                return;
        }
        // A default ACL is inherited only by entries created later, so the files already in this
        // directory keep their permissions.
        if (shape_.acl_files > 0 && dirs_.size() >= 3)
            set_acl(full(dirs_[2].path), ACL_TYPE_DEFAULT,
                    "u::rwx,u:4242:r-x,g::r-x,m::r-x,o::---");
    }

    void set_xattrs() {
        const int count = static_cast<int>(files_.size());
        for (int i = 0; i < shape_.xattr_files && i < count; ++i) {
            // Counts back from the end of the list, while set_acls starts at its front.
            const std::string path = full(files_[count - 1 - i]);
            const std::string value = "note " + std::to_string(i);
            if (lsetxattr(path.c_str(), "user.tarvik.note", value.data(), value.size(), 0) != 0)
                return;  // no user.* attributes on this file system
            ++stats_.xattrs;
        }
    }

    std::string root_;
    TreeShape shape_;
    std::mt19937 random_;
    std::vector<Dir> dirs_;
    std::vector<std::string> files_;
    TreeStats stats_;
};

}  // namespace

TreeStats build_tree(const std::string &root, const TreeShape &shape) {
    return Builder(root, shape).build();
}

// Returns the raw wait status, so 0 means a clean exit and an exit code of 1 comes back as 256; -1
// means it could not be started or awaited. argv[0] must be a path, as posix_spawn does not search
// PATH.
int run_tool(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so only other errors give
        // up.
        if (errno != EINTR) return -1;
    }
    return status;
}

BenchDir::BenchDir() {
    if (const char *dir = std::getenv("TARVIK_BENCH_DIR")) {
        path_ = dir;
        return;
    }
    char pattern[] = "/tmp/tarvik-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("mkdtemp", pattern);
    path_ = pattern;
    owned_ = true;
}

BenchDir::~BenchDir() {
    if (!owned_) return;
    // With an error code the removal reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarvik::bench
