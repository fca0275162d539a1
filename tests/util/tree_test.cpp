// Removal and ownership change of home-directory trees, including trees
// whose owner plants or swaps in links to files outside them.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/util.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/swapper.hpp"
#include "util/tree_walk.hpp"

namespace {

using tarvik::test::file_exists;
using tarvik::test::make_dirs;
using tarvik::test::read_file;
using tarvik::test::TempDir;
using tarvik::test::write_file;

constexpr uid_t kNone = static_cast<uid_t>(-1);

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner &) const = default;
};

void PrintTo(const Owner &owner, std::ostream *out) {
    *out << owner.uid << ":" << owner.gid;
}

Owner owner_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {kNone, kNone};
    return {st.st_uid, st.st_gid};
}

void set_owner(const std::string &path, Owner owner) {
    ASSERT_EQ(0, lchown(path.c_str(), owner.uid, owner.gid)) << path;
}

void make_link(const std::string &target, const std::string &path) {
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
}

// Whether dir lists an entry after name.
bool listed_after(const std::string &dir, const std::string &name) {
    std::unique_ptr<DIR, int (*)(DIR *)> stream(opendir(dir.c_str()), closedir);
    bool seen = false;
    while (const struct dirent *entry = stream ? readdir(stream.get()) : nullptr) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        if (seen) return true;
        seen = entry_name == name;
    }
    return false;
}

// Makes the subdirectory name of dir with files beside it, at least one of
// them listed after it, whatever order the file system lists in; the
// files' paths go to *made.
void make_listed_before_files(const std::string &dir, const std::string &name,
                              std::vector<std::string> *made) {
    made->push_back(dir + "/before");
    write_file(made->back(), "");
    ASSERT_EQ(0, mkdir((dir + "/" + name).c_str(), 0755));
    for (int i = 0; i < 64 && !listed_after(dir, name); ++i) {
        made->push_back(dir + "/after" + std::to_string(i));
        write_file(made->back(), "");
    }
    ASSERT_TRUE(listed_after(dir, name)) << dir;
}

// root/d/d/... with `levels` directories below root, one "d" in each, and
// files beside the "d" of the levels in `beside`. Every path in the tree
// goes to *made.
void make_chain(const std::string &root, int levels, const std::set<int> &beside,
                std::vector<std::string> *made) {
    make_dirs(root);
    std::string path = root;
    for (int level = 0; level < levels; ++level) {
        made->push_back(path);
        if (beside.contains(level)) {
            make_listed_before_files(path, "d", made);
            if (testing::Test::HasFatalFailure()) return;
        } else {
            ASSERT_EQ(0, mkdir((path + "/d").c_str(), 0755)) << level;
        }
        path += "/d";
    }
    made->push_back(path);
}

// A directory and a file outside the tree, with what must stay of them.
class Victims {
  public:
    explicit Victims(const TempDir &dir) : dir_(dir / "victim"), file_(dir / "victim-file") {
        make_dirs(dir_ + "/inner");
        for (const std::string &name : files()) write_file(dir_ + "/" + name, name);
        write_file(file_, "file");
        for (const std::string &path : paths()) lchown(path.c_str(), 0, 0);
    }
    // Names a tree may hold too, so that a walk led astray meets them.
    static std::vector<std::string> files() {
        return {"secret", "inner/deep", "f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};
    }
    const std::string &dir() const { return dir_; }
    const std::string &file() const { return file_; }

    // Everything still there, with its contents and owner 0:0.
    void expect_untouched() const {
        for (const std::string &path : paths()) EXPECT_EQ((Owner{0, 0}), owner_of(path)) << path;
        for (const std::string &name : files()) EXPECT_EQ(name, contents(dir_ + "/" + name));
        EXPECT_EQ("file", contents(file_));
    }

  private:
    static std::string contents(const std::string &path) {
        return file_exists(path) ? read_file(path) : "(missing)";
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> all = {dir_, dir_ + "/inner", file_};
        for (const std::string &name : files()) all.push_back(dir_ + "/" + name);
        return all;
    }
    std::string dir_, file_;
};

class TreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    }

    // A tree of user 4242 (group 4343) holding links to the victims.
    std::string make_tree(const Victims &victims) {
        std::string root = dir / "home";
        make_dirs(root + "/sub/inner");
        make_dirs(root + "/empty");
        write_file(root + "/a", "a");
        write_file(root + "/sub/b", "b");
        write_file(root + "/sub/inner/c", "c");
        make_link(victims.dir(), root + "/sub/to-dir");
        make_link(victims.file(), root + "/to-file");
        make_link("../a", root + "/sub/relative");
        for (const char *name : {"", "/sub", "/sub/inner", "/empty", "/a", "/sub/b", "/sub/inner/c",
                                 "/sub/to-dir", "/to-file", "/sub/relative"})
            set_owner(root + name, {4242, 4343});
        return root;
    }

    TempDir dir;
};

TEST_F(TreeTest, RemoveTreeEmptiesOrRemovesTheRootAndUnlinksLinksOnly) {
    for (bool remove_root : {false, true}) {
        SCOPED_TRACE(remove_root);
        Victims victims(dir);
        std::string root = make_tree(victims);
        EXPECT_EQ(0, remove_tree(root.c_str(), remove_root));
        EXPECT_EQ(!remove_root, file_exists(root));
        if (!remove_root) {
            EXPECT_EQ(0, rmdir(root.c_str())) << "root was not left empty";
        }
        victims.expect_untouched();
    }
}

TEST_F(TreeTest, RemoveTreeRoots) {
    const std::string target = dir / "target";
    make_dirs(target + "/kept");
    write_file(dir / "plain", "");
    make_link(target, dir / "link");
    struct Case {
        const char *root;
        bool remove_root;
        int result, error;
        bool link_left;
    } cases[] = {
        {"missing", true, -1, ENOENT, true},
        {"plain", true, -1, ENOTDIR, true},
        // A link as root is removed as a link, with or without a final "/".
        {"link", false, -1, ENOTDIR, true},
        {"link", true, 0, 0, false},
        {"link/", true, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.root) + (c.remove_root ? " removed" : " emptied"));
        if (!file_exists(dir / "link")) make_link(target, dir / "link");
        errno = 0;
        EXPECT_EQ(c.result, remove_tree((dir / c.root).c_str(), c.remove_root));
        if (c.result != 0) {
            EXPECT_EQ(c.error, errno);
        }
        EXPECT_EQ(c.link_left, file_exists(dir / "link"));
        EXPECT_TRUE(file_exists(target + "/kept"));
    }
    EXPECT_TRUE(file_exists(dir / "plain"));
}

TEST_F(TreeTest, ChownTreeRule) {
    const std::string root = dir / "home";
    make_dirs(root + "/sub");
    write_file(root + "/mine", "");
    write_file(root + "/sub/mine", "");
    write_file(root + "/root-file", "");
    write_file(root + "/theirs", "");
    make_link("root-file", root + "/link");
    // Opening a fifo to change it would wait for a writer.
    ASSERT_EQ(0, mkfifo((root + "/sub/fifo").c_str(), 0600));
    const std::map<std::string, Owner> before = {
        {"/sub/fifo", {4242, 4343}}, {"", {4242, 4343}},          {"/sub", {4242, 4343}},
        {"/mine", {4242, 4343}},     {"/sub/mine", {4242, 4343}}, {"/root-file", {0, 0}},
        {"/theirs", {5000, 4343}},   {"/link", {4242, 4343}},
    };
    struct Case {
        const char *name;
        uid_t old_uid, new_uid;
        gid_t old_gid, new_gid;
        std::map<std::string, Owner> changed;  // entries whose owner differs from before
    } cases[] = {
        {"user 4242 to 5000, groups kept",
         4242,
         5000,
         kNone,
         kNone,
         {{"", {5000, 4343}},
          {"/sub", {5000, 4343}},
          {"/mine", {5000, 4343}},
          {"/sub/mine", {5000, 4343}},
          {"/sub/fifo", {5000, 4343}},
          {"/link", {5000, 4343}}}},
        {"every user to 6000, group 4343 to 7000",
         kNone,
         6000,
         4343,
         7000,
         {{"", {6000, 7000}},
          {"/sub", {6000, 7000}},
          {"/mine", {6000, 7000}},
          {"/sub/mine", {6000, 7000}},
          {"/sub/fifo", {6000, 7000}},
          {"/root-file", {6000, 0}},
          {"/theirs", {6000, 7000}},
          {"/link", {6000, 7000}}}},
        {"new IDs of -1 change nothing", kNone, kNone, kNone, kNone, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[name, owner] : before) set_owner(root + name, owner);
        EXPECT_EQ(0, chown_tree(root.c_str(), c.old_uid, c.new_uid, c.old_gid, c.new_gid));
        for (const auto &[name, owner] : before) {
            auto changed = c.changed.find(name);
            EXPECT_EQ(changed == c.changed.end() ? owner : changed->second, owner_of(root + name))
                << name;
        }
    }
}

// The root link is read through, judged by its target's owner, and changed
// itself; the target directory keeps its owner.
TEST_F(TreeTest, ChownTreeThroughARootLink) {
    const std::string target = dir / "real";
    make_dirs(target);
    write_file(target + "/f", "");
    set_owner(target, {4242, 4343});
    set_owner(target + "/f", {4242, 4343});
    make_link(target, dir / "home");
    set_owner(dir / "home", {0, 0});
    EXPECT_EQ(0, chown_tree((dir / "home").c_str(), 4242, 5000, 4343, 6000));
    EXPECT_EQ((Owner{5000, 6000}), owner_of(target + "/f"));
    EXPECT_EQ((Owner{5000, 6000}), owner_of(dir / "home"));
    EXPECT_EQ((Owner{4242, 4343}), owner_of(target));
}

// Each fails at once; a FIFO opened as a file would wait for a writer.
TEST_F(TreeTest, ChownTreeRefusesRootsThatAreNoDirectories) {
    write_file(dir / "plain", "");
    make_link(dir / "missing", dir / "dangling");
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    const struct {
        const char *name;
        int error;
    } cases[] = {{"missing", ENOENT}, {"plain", ENOTDIR}, {"dangling", ENOENT}, {"fifo", ENOTDIR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = tarvik::test::run_in_child([&] {
            alarm(3);
            return chown_tree((dir / c.name).c_str(), kNone, 5000, kNone, 5000) == 0 ? 0 : errno;
        });
        EXPECT_EQ(c.error, result.exit_code());
    }
    EXPECT_EQ((Owner{0, 0}), owner_of(dir / "plain"));
    EXPECT_EQ((Owner{0, 0}), owner_of(dir / "fifo"));
}

TEST_F(TreeTest, PlantedLinksLeaveTheirTargetsAlone) {
    Victims victims(dir);
    std::string root = make_tree(victims);
    EXPECT_EQ(0, chown_tree(root.c_str(), kNone, 5000, kNone, 5000));
    EXPECT_EQ((Owner{5000, 5000}), owner_of(root + "/sub/to-dir"));
    EXPECT_EQ((Owner{5000, 5000}), owner_of(root + "/to-file"));
    victims.expect_untouched();
    EXPECT_EQ(0, remove_tree(root.c_str(), true));
    victims.expect_untouched();
}

// Entries that another removal takes first are simply gone.
TEST_F(TreeTest, RemoveTreeRacingAnotherRemoval) {
    const std::string root = dir / "home";
    make_dirs(root);
    constexpr int kFiles = 20000;
    for (int i = 0; i < kFiles; ++i) write_file(root + "/f" + std::to_string(i), "");
    std::thread other([&] {
        for (int i = 0; i < kFiles; ++i) unlink((root + "/f" + std::to_string(i)).c_str());
    });
    errno = 0;
    const int result = remove_tree(root.c_str(), true);
    const int error = errno;
    other.join();
    EXPECT_EQ(0, result) << std::strerror(error);
    EXPECT_FALSE(file_exists(root));
}

// Paths of root + "/" + name beyond 1024 bytes.
TEST_F(TreeTest, LongNamesBelowALongRoot) {
    std::string root = dir.path();
    while (root.size() < 1000) root += "/" + std::string(200, 'r');
    const std::string name = root + "/" + std::string(255, 'n');
    make_dirs(root);
    write_file(name, "");
    set_owner(name, {4242, 4343});
    EXPECT_EQ(0, chown_tree(root.c_str(), 4242, 5000, kNone, kNone));
    EXPECT_EQ((Owner{5000, 4343}), owner_of(name));
    EXPECT_EQ(0, remove_tree(root.c_str(), false));
    EXPECT_FALSE(file_exists(name));
}

// Runs a walk in a child that may open few descriptors: its exit status
// is 0 or the walk's errno.
tarvik::test::RunResult with_few_descriptors(const std::function<int()> &walk) {
    return tarvik::test::run_in_child([&] {
        const struct rlimit limit = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 125;
        return walk() == 0 ? 0 : errno;
    });
}

// A branch far deeper than the descriptors a walk may hold, with files
// listed after it at the top and halfway down: both walks take the tree
// whole, and with a descriptor limit far below its depth.
TEST_F(TreeTest, DeepTreesAreHandedOverAndRemovedWhole) {
    const std::string root = dir / "deep";
    std::vector<std::string> paths;
    make_chain(root, 600, {0, 300}, &paths);
    if (HasFatalFailure()) return;
    paths.push_back(paths.back() + "/bottom");
    write_file(paths.back(), "");
    for (const std::string &path : paths) set_owner(path, {4242, 4343});

    auto result =
        with_few_descriptors([&] { return chown_tree(root.c_str(), 4242, 5000, kNone, kNone); });
    EXPECT_EQ(0, result.exit_code()) << std::strerror(result.exit_code());
    const auto kept = std::count_if(paths.begin(), paths.end(), [](const std::string &path) {
        return owner_of(path) != Owner{5000, 4343};
    });
    EXPECT_EQ(0, kept) << "of " << paths.size() << " entries not handed over";

    result = with_few_descriptors([&] { return remove_tree(root.c_str(), true); });
    EXPECT_EQ(0, result.exit_code()) << std::strerror(result.exit_code());
    EXPECT_FALSE(file_exists(root));
}

// The tree's owner keeps exchanging a directory of the tree with a link to
// a directory outside it while the walks run: whatever moment the walk
// meets the link, the victim stays as it was.
TEST_F(TreeTest, SwappedInLinksNeverLeadOutsideTheTree) {
    Victims victims(dir);
    const std::string bait = dir / "bait";
    for (int round = 0; round < 200; ++round) {
        std::string root = make_tree(victims);
        for (const std::string &name : Victims::files()) write_file(root + "/sub/" + name, "");
        make_link(victims.dir(), bait);
        {
            tarvik::test::Swapper swapper(root + "/sub", bait);
            ASSERT_TRUE(swapper.running());
            chown_tree(root.c_str(), kNone, 5000, kNone, 5000);
            remove_tree(root.c_str(), true);
        }
        tarvik::test::remove_tree(root);
        tarvik::test::remove_tree(bait);
        victims.expect_untouched();
        if (HasFailure()) FAIL() << "victim changed in round " << round;
    }
}

// A directory of the tree, with a branch below it deep enough that the
// walks climb back to its parent without a descriptor of it, keeps
// trading places with a directory of the tree's owner inside the victim
// directory: from there, ".." leads into the victim, where the parent's
// remaining names stand too. Handing over changes nothing the next walk
// depends on, so each round walks the tree several times before removing
// it; a walk that trusts ".." is caught within a few rounds.
TEST_F(TreeTest, ABranchMovedAwayNeverLeadsTheClimbOutsideTheTree) {
    Victims victims(dir);
    const std::string slot = victims.dir() + "/slot";
    const int levels = static_cast<int>(tarvik::tree::kOpenDirectories) + 8;
    for (int round = 0; round < 50; ++round) {
        const std::string root = dir / "home";
        std::vector<std::string> paths;
        make_dirs(root + "/parent/inner");
        for (const std::string &name : Victims::files()) write_file(root + "/parent/" + name, "");
        make_chain(root + "/parent/moving", levels, {}, &paths);
        make_dirs(slot);
        set_owner(slot, {4242, 4343});
        {
            tarvik::test::Swapper swapper(root + "/parent/moving", slot);
            ASSERT_TRUE(swapper.running());
            for (int walk = 0; walk < 8; ++walk) chown_tree(root.c_str(), kNone, 5000, kNone, 5000);
            remove_tree(root.c_str(), true);
        }
        tarvik::test::remove_tree(root);
        tarvik::test::remove_tree(slot);
        victims.expect_untouched();
        if (HasFailure()) FAIL() << "victim changed in round " << round;
    }
}

}  // namespace
