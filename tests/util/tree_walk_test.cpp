// The descriptor walk under remove_tree and chown_tree: checked opens, the
// climb back through a tree rearranged meanwhile, and the walk's cost in
// opens and memory. Linked with libacctcore alone, so that the tree
// functions and the walk they use are the very objects tested here.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/util.h"
#include "tests/support/fixtures.hpp"
#include "util/tree_walk.hpp"

namespace {

using tarvik::test::file_exists;
using tarvik::test::make_dirs;
using tarvik::test::TempDir;
using tarvik::test::write_file;
using tarvik::tree::Directory;
using tarvik::tree::Entry;

constexpr uid_t kNone = static_cast<uid_t>(-1);

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

TEST(OpenSeenTest, OpensOnlyTheObjectSeenAndNeverThroughALink) {
    TempDir dir;
    make_dirs(dir / "d");
    make_dirs(dir / "other");
    ASSERT_EQ(0, symlink((dir / "d").c_str(), (dir / "l").c_str()));
    const struct stat seen = stat_of(dir / "d");
    const struct {
        const char *name;
        std::vector<int> errors;  // none: it opens
    } cases[] = {{"d", {}}, {"l", {ENOTDIR, ELOOP}}, {"other", {ESTALE}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const tarvik::tree::Fd fd =
            tarvik::tree::open_seen(AT_FDCWD, (dir / c.name).c_str(), O_RDONLY | O_DIRECTORY, seen);
        EXPECT_EQ(c.errors.empty(), static_cast<bool>(fd));
        if (!c.errors.empty()) {
            EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), errno), c.errors.end())
                << std::strerror(errno);
        }
    }
}

// Walks every directory, and notes for each one left the directory it was
// left in.
class LeaveRecorder final : public tarvik::tree::TreeVisitor {
  public:
    std::function<void(const char *name)> on_visit;
    std::vector<std::pair<std::string, struct stat>> left;

    int visit(int dirfd, const Entry &entry, Directory *sub) override {
        if (on_visit) on_visit(entry.name);
        struct stat st;
        if (fstatat(dirfd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) return 0;
        sub->fd = tarvik::tree::open_directory(dirfd, entry.name, &sub->st);
        return sub->fd ? 0 : -1;
    }

    int leave(int parent, const char *name, int, const struct stat &) override {
        struct stat st;
        if (fstat(parent, &st) != 0) return -1;
        left.emplace_back(name, st);
        return 0;
    }
};

// Makes root/names[0]/names[1]/...; the path of each directory goes to
// *paths, root's first.
void make_chain(const std::string &root, const std::vector<std::string> &names,
                std::vector<std::string> *paths) {
    make_dirs(root);
    paths->push_back(root);
    for (const std::string &name : names) {
        paths->push_back(paths->back() + "/" + name);
        ASSERT_EQ(0, mkdir(paths->back().c_str(), 0755)) << paths->back();
    }
}

// Deep enough that the walk climbs back to a/b/c without a descriptor of
// it; d1 moves out from under c meanwhile, so the climb must look for c by
// its names again, and each directory is still left in its very parent.
TEST(TreeWalkTest, ClimbingPastAMovedDirectoryFindsItsParentByName) {
    TempDir dir;
    const std::string root = dir / "root";
    std::vector<std::string> names = {"a", "b", "c"};
    for (int i = 1; i <= 20; ++i) names.push_back("d" + std::to_string(i));
    std::vector<std::string> paths;
    make_chain(root, names, &paths);
    if (testing::Test::HasFatalFailure()) return;
    write_file(paths.back() + "/bottom", "");
    std::map<std::string, struct stat> parent_of;
    for (size_t i = 0; i < names.size(); ++i) parent_of[names[i]] = stat_of(paths[i]);

    LeaveRecorder recorder;
    recorder.on_visit = [&](const char *name) {
        if (std::strcmp(name, "bottom") == 0) {
            EXPECT_EQ(0, rename((root + "/a/b/c/d1").c_str(), (root + "/moved").c_str()));
        }
    };
    const tarvik::tree::Fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(0, tarvik::tree::walk_contents(fd.get(), recorder)) << std::strerror(errno);

    ASSERT_EQ(names.size(), recorder.left.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const auto &[name, parent] = recorder.left[i];
        EXPECT_EQ(names[names.size() - 1 - i], name);
        EXPECT_TRUE(tarvik::tree::same_object(parent, parent_of[name])) << name;
    }
}

// Counts the walk's climbing opens while it lives, and sends every ".."
// elsewhere, as if the tree's owner had just moved the directory the walk
// climbs from.
class EveryParentMoved {
  public:
    EveryParentMoved() : saved_(std::exchange(tarvik::tree::climb_openat, &open)) { opens_ = 0; }
    ~EveryParentMoved() { tarvik::tree::climb_openat = saved_; }
    EveryParentMoved(const EveryParentMoved &) = delete;
    EveryParentMoved &operator=(const EveryParentMoved &) = delete;

    static long opens() { return opens_; }

  private:
    static int open(int dirfd, const char *name, int flags) {
        ++opens_;
        if (std::strcmp(name, "..") == 0) return ::open("/", flags);
        return openat(dirfd, name, flags);
    }

    static inline long opens_ = 0;
    int (*saved_)(int, const char *, int);
};

// Looking for every directory again from the root would take opens in the
// square of the depth. The walk gives up instead, and the next call, in a
// tree left alone, finishes the work.
TEST(TreeWalkTest, AnOwnerMovingEveryParentCostsOpensLinearInTheDepth) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    TempDir dir;
    const std::string root = dir / "deep";
    constexpr long kLevels = 400;
    std::vector<std::string> paths;
    make_chain(root, std::vector<std::string>(kLevels, "d"), &paths);
    if (testing::Test::HasFatalFailure()) return;
    for (const std::string &path : paths) ASSERT_EQ(0, chown(path.c_str(), 4242, 4343));

    struct {
        const char *name;
        std::function<int()> walk;
        std::function<bool()> done;
    } walks[] = {
        {"chown_tree", [&] { return chown_tree(root.c_str(), 4242, 5000, kNone, kNone); },
         [&] { return stat_of(paths.back()).st_uid == 5000 && stat_of(paths[1]).st_uid == 5000; }},
        {"remove_tree", [&] { return remove_tree(root.c_str(), true); },
         [&] { return !file_exists(root); }},
    };
    for (const auto &w : walks) {
        SCOPED_TRACE(w.name);
        {
            EveryParentMoved moved;
            errno = 0;
            EXPECT_EQ(-1, w.walk());
            EXPECT_EQ(ESTALE, errno) << std::strerror(errno);
            EXPECT_LE(EveryParentMoved::opens(), 2 * kLevels);
        }
        EXPECT_TRUE(file_exists(root));
        EXPECT_EQ(0, w.walk()) << std::strerror(errno);
        EXPECT_TRUE(w.done());
    }
}

long peak_rss_kb() {
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

// The walks' memory does not grow with the width of a directory: this
// listing held whole takes some 10 MB, the walks about 1 MB at most (with
// the sanitizers).
TEST(TreeWalkTest, AWideDirectoryTakesLittleMemory) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    TempDir dir;
    const std::string root = dir / "wide";
    make_dirs(root);
    constexpr int kEntries = 40000;
    const tarvik::tree::Fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = std::to_string(i) + std::string(200, 'n');
        const tarvik::tree::Fd file(
            openat(fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file) << std::strerror(errno);
    }
    const tarvik::test::RunResult result = tarvik::test::run_in_child([&] {
        const long before = peak_rss_kb();
        if (chown_tree(root.c_str(), kNone, 4242, kNone, 4343) != 0) return 1;
        if (remove_tree(root.c_str(), true) != 0) return 2;
        std::printf("%ld", peak_rss_kb() - before);
        return 0;
    });
    ASSERT_EQ(0, result.exit_code()) << result.err;
    EXPECT_FALSE(file_exists(root));
    EXPECT_LT(std::stol(result.out), 4096) << "kB more at the peak";
}

}  // namespace
