// btrfs subvolumes: the tool's exit statuses through stand-ins, then the
// real tool on a loop-mounted btrfs image.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tarvik/util.h"
#include "tests/support/fixtures.hpp"

namespace {

using tarvik::test::file_exists;
using tarvik::test::install_standin;
using tarvik::test::run_program;
using tarvik::test::standin_calls;
using tarvik::test::TempDir;

class BtrfsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        tarvik::test::reset_sandbox();
    }
};

// Each case installs a set of tools, calls create and remove once each, and checks the result,
// which tool ran and with which arguments.
TEST_F(BtrfsTest, ToolStatuses) {
    struct Tool {
        const char *path;
        int exit_status;  // -1: a file that is not executable
    };
    struct Case {
        const char *name;
        std::vector<Tool> tools;
        // The raw wait status, which holds the exit code times 256: exit 2 gives 512 and exit 3
        // gives 768. A plain 1 means that no tool could be run.
        int result;
        const char *used;  // the tool that must have run, if any
    } cases[] = {
        {"no tool", {}, 1, nullptr},
        {"tool not executable", {{TARVIK_PATH_BIN_BTRFS, -1}}, 1, nullptr},
        {"exit 0", {{TARVIK_PATH_BIN_BTRFS, 0}}, 0, TARVIK_PATH_BIN_BTRFS},
        {"exit 1", {{TARVIK_PATH_BIN_BTRFS, 1}}, 256, TARVIK_PATH_BIN_BTRFS},
        {"xbin before bin",
         {{TARVIK_PATH_BIN_BTRFS, 0}, {TARVIK_PATH_XBIN_BTRFS, 2}},
         512,
         TARVIK_PATH_XBIN_BTRFS},
        {"system before xbin",
         {{TARVIK_PATH_XBIN_BTRFS, 0}, {TARVIK_PATH_BTRFS, 3}},
         768,
         TARVIK_PATH_BTRFS},
        // The first that exists is the one, usable or not.
        {"first found not executable",
         {{TARVIK_PATH_BIN_BTRFS, 0}, {TARVIK_PATH_XBIN_BTRFS, -1}},
         1,
         nullptr},
    };
    ASSERT_EQ(0, setenv("TARVIK_PROBE", "passed on", 1));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same paths, so each must start without the tools of the one before.
        tarvik::test::reset_sandbox();
        for (const Tool &tool : c.tools) {
            if (tool.exit_status < 0)
                tarvik::test::write_file(tool.path, "#!/bin/sh\n", 0644);
            else
                install_standin(tool.path, tool.exit_status);
        }
        EXPECT_EQ(c.result, btrfs_create_subvolume("/home/alice"));
        EXPECT_EQ(c.result, btrfs_remove_subvolume("/home/alice"));
        // Tools that were passed over must not have been called. With "first found not executable"
        // this shows that the working tool in bin is not tried as a fallback.
        for (const Tool &tool : c.tools) {
            if (tool.exit_status < 0 || (c.used != nullptr && std::string(tool.path) == c.used))
                continue;
            EXPECT_TRUE(standin_calls(tool.path).empty()) << tool.path;
        }
        if (c.used == nullptr) continue;
        auto calls = standin_calls(c.used);
        // Must stop the test on a mismatch, since calls[0] and calls[1] are read next.
        ASSERT_EQ(2u, calls.size());
        EXPECT_EQ((std::vector<std::string>{"btrfs", "subvolume", "create", "/home/alice"}),
                  calls[0].argv);
        EXPECT_EQ((std::vector<std::string>{"btrfs", "subvolume", "delete", "-C", "/home/alice"}),
                  calls[1].argv);
        const auto &env = calls[0].env;
        EXPECT_NE(env.end(), std::find(env.begin(), env.end(), "TARVIK_PROBE=passed on"));
    }
    unsetenv("TARVIK_PROBE");
}

// Mounts made by the test live in a mount namespace of their own, so that
// even a crash cannot leave one behind in the machine's: the namespace
// ends with the process, and a loop device set up by mount clears itself
// when its file system goes.
bool private_mounts() {
    // A new namespace copies the propagation type of its mounts. Where the root is shared, mounts
    // made here would still spread to the machine's namespace until everything is made private.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The fixed PATH finds mkfs and mount tools in the sbin directories whatever the caller's PATH is.
// Both output streams are returned, so that a failure can be quoted in a skip message.
std::string run_shell(const std::string &command, bool *ok) {
    static const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto result = run_program({"/bin/sh", "-c", command}, "", &env);
    *ok = result.status == 0;
    return result.out + result.err;
}

// A 128 MiB sparse btrfs image, loop-mounted in a directory of its own;
// unmounted and its loop device detached when the object goes.
class BtrfsImage {
  public:
    // Every early return leaves mounted_ false and a text in reason_, which the test shows when it
    // skips.
    BtrfsImage() : image_(dir_ / "btrfs.img"), mount_point_(dir_ / "mnt") {
        if (geteuid() != 0) {
            reason_ = "mounting a btrfs image needs root";
            return;
        }
        if (access("/dev/loop-control", F_OK) != 0) {
            reason_ = "no loop devices (/dev/loop-control is missing)";
            return;
        }
        private_mounts();
        tarvik::test::make_dirs(mount_point_);
        if (truncate_to(image_, 128 << 20) != 0) {
            reason_ = "cannot make a sparse image";
            return;
        }
        bool ok = false;
        std::string output = run_shell("mkfs.btrfs -q '" + image_ + "'", &ok);
        if (!ok) {
            reason_ = "mkfs.btrfs failed (btrfs-progs installed?): " + output;
            return;
        }
        output = run_shell("mount -o loop '" + image_ + "' '" + mount_point_ + "'", &ok);
        if (!ok) {
            reason_ = "cannot loop-mount a btrfs image: " + output;
            return;
        }
        mounted_ = true;
    }
    // Unmounts first, because a loop device in use cannot be detached at once. losetup -j then
    // lists devices still backed by the image, cut keeps the name before the colon, and xargs -r
    // runs nothing for an empty list. This second step also runs when mounting failed. The members
    // are destroyed after this body, so dir_ still exists while the commands run.
    ~BtrfsImage() {
        bool ok = false;
        if (mounted_) run_shell("umount '" + mount_point_ + "'", &ok);
        run_shell("losetup -j '" + image_ + "' | cut -d: -f1 | xargs -r -n1 losetup -d", &ok);
    }
    BtrfsImage(const BtrfsImage &) = delete;
    BtrfsImage &operator=(const BtrfsImage &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &reason() const { return reason_; }
    std::string operator/(const std::string &name) const { return mount_point_ + "/" + name; }

  private:
    static int truncate_to(const std::string &path, off_t size) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        // Extends the empty file without writing data, so blocks are used only as the file system
        // fills them.
        int result = ftruncate(fd, size);
        close(fd);
        return result;
    }

    // Must stay declared before the paths: members are initialised in this order, and image_ and
    // mount_point_ are built from dir_.
    TempDir dir_;
    std::string image_, mount_point_, reason_;
    bool mounted_ = false;
};

// The first executable among the usual places, or an empty string, on which the caller skips.
std::string real_btrfs_tool() {
    for (const char *path : {"/usr/bin/btrfs", "/bin/btrfs", "/usr/sbin/btrfs", "/sbin/btrfs"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

TEST_F(BtrfsTest, SubvolumesOnARealFileSystem) {
    const std::string tool = real_btrfs_tool();
    if (tool.empty()) GTEST_SKIP() << "no btrfs tool (btrfs-progs) installed";
    BtrfsImage fs;
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    // Puts the real tool at a path where the functions under test look for it.
    ASSERT_EQ(0, symlink(tool.c_str(), TARVIK_PATH_BIN_BTRFS));
    const std::string home = fs / "home", plain = fs / "plain";
    // An ordinary directory on the same btrfs, as the counterexample: it must not count as a
    // subvolume, and removing it as one must fail.
    ASSERT_EQ(0, mkdir(plain.c_str(), 0755));

    EXPECT_EQ(0, btrfs_create_subvolume(home.c_str()));
    EXPECT_EQ(1, is_btrfs(home.c_str()));
    EXPECT_EQ(1, btrfs_is_subvolume(home.c_str()));
    EXPECT_EQ(0, btrfs_is_subvolume(plain.c_str()));
    EXPECT_EQ(0, btrfs_remove_subvolume(home.c_str()));
    EXPECT_FALSE(file_exists(home));
    EXPECT_NE(0, btrfs_remove_subvolume(plain.c_str()));
}

// The detection functions answer 1 for yes, 0 for no and -1 for a path that does not exist. The
// missing paths are checked first because they need no root, unlike the tmpfs that provides the 0.
TEST(BtrfsDetectionTest, OtherFileSystemsAndMissingPaths) {
    TempDir dir;
    EXPECT_EQ(-1, is_btrfs((dir / "missing").c_str()));
    EXPECT_EQ(-1, btrfs_is_subvolume((dir / "missing").c_str()));
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    private_mounts();
    ASSERT_EQ(0, mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m"));
    EXPECT_EQ(0, is_btrfs(dir.path().c_str()));
    EXPECT_EQ(0, btrfs_is_subvolume(dir.path().c_str()));
    // A directory cannot be removed while something is mounted on it, so the tmpfs goes before dir
    // leaves scope.
    EXPECT_EQ(0, umount(dir.path().c_str()));
}

}  // namespace
