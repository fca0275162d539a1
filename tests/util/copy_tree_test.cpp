#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/util.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/swapper.hpp"

namespace {

namespace fs = std::filesystem;
using tarvik::test::LogCapture;
using tarvik::test::read_file;
using tarvik::test::TempDir;
using tarvik::test::write_file;

constexpr uid_t kAnyUid = static_cast<uid_t>(-1);
constexpr gid_t kAnyGid = static_cast<gid_t>(-1);

#define REQUIRE_ROOT()                                                                   \
    do {                                                                                 \
        if (geteuid() != 0) GTEST_SKIP() << "needs root (owners, mounts, device nodes)"; \
    } while (0)

// Mounts made here stay in a mount namespace of this test process, so a
// crashed test leaves none behind.
int own_mount_namespace() {
    static const int error = [] {
        if (unshare(CLONE_NEWNS) != 0) return errno;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
        return 0;
    }();
    return error;
}

class Mount {
  public:
    Mount(const std::string &source, const std::string &target, const char *type,
          unsigned long flags, const char *options)
        : target_(target) {
        error_ = own_mount_namespace();
        if (error_ == 0 && mount(source.c_str(), target.c_str(), type, flags, options) != 0)
            error_ = errno;
    }
    ~Mount() {
        if (error_ == 0) umount2(target_.c_str(), MNT_DETACH);
    }
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    // Empty when mounted, else why not.
    std::string failure() const { return error_ == 0 ? "" : std::strerror(error_); }

  private:
    std::string target_;
    int error_ = 0;
};

// Runs a shell command in dir; its standard output.
std::string shell(const std::string &dir, const std::string &command) {
    auto result = tarvik::test::run_program({"/bin/sh", "-c", "cd '" + dir + "' && " + command});
    if (result.exit_code() != 0) throw std::runtime_error(command + " failed: " + result.err);
    return result.out;
}

// Output of a tool that lists files in directory order, as sorted blocks
// (or lines): a copy's directories list their entries in another order.
std::string sorted(const std::string &text, const std::string &separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos;
         start = at + separator.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto &part : parts) out += part + separator;
    return out;
}

struct stat lstat_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    return st;
}

std::string link_target(const std::string &path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

void make_link(const std::string &target, const std::string &path) {
    if (symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

void make_dir(const std::string &path, mode_t mode = 0755) {
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("mkdir " + path);
}

void own(const std::string &path, uid_t uid, gid_t gid) {
    if (lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("lchown " + path);
}

// Whether any regular file below root (links not followed) holds text.
bool tree_holds(const std::string &root, const std::string &text) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; it != end; it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error) &&
            read_file(it->path()).find(text) != std::string::npos)
            return true;
    }
    return false;
}

// A file and a directory outside every tree, and the state they must keep.
class Victim {
  public:
    explicit Victim(const std::string &base)
        : dir(base + "/victim-dir"), file(base + "/victim-file") {
        make_dir(dir);
        write_file(file, "SECRET file", 0600);
        write_file(dir + "/inside", "SECRET inside", 0600);
        before_ = state();
    }
    void expect_untouched() const { EXPECT_EQ(state(), before_) << "the victim changed"; }

    const std::string dir, file;

  private:
    std::string state() const {
        std::ostringstream out;
        for (const auto &path : {dir, file, dir + "/inside"}) {
            struct stat st = lstat_of(path);
            out << path << ' ' << st.st_uid << ' ' << st.st_gid << ' ' << st.st_mode << ' '
                << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << '\n';
        }
        for (const auto &entry : fs::directory_iterator(dir)) out << entry.path() << '\n';
        out << read_file(file) << read_file(dir + "/inside");
        return out.str();
    }
    std::string before_;
};

// Each test gets a tmpfs of its own when it runs as root (with user
// attributes, ACLs and no access-time updates that would make a copy differ
// from its source), else a plain temporary directory.
class CopyTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() == 0) {
            tmpfs_ = std::make_unique<Mount>("tmpfs", tmp.path(), "tmpfs", MS_NOATIME,
                                             "size=256m,mode=0755");
            if (!tmpfs_->failure().empty())
                GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs_->failure();
        }
        src = tmp / "src";
        dst = tmp / "dst";
        make_dir(src);
    }

    int copy(const std::string &from, const std::string &to, bool copy_root,
             uid_t old_uid = kAnyUid, uid_t new_uid = kAnyUid, gid_t old_gid = kAnyGid,
             gid_t new_gid = kAnyGid, bool no_xattrs = false) {
        errno = 0;
        return copy_tree(from.c_str(), to.c_str(), copy_root, no_xattrs, old_uid, new_uid, old_gid,
                         new_gid);
    }

    TempDir tmp;
    std::unique_ptr<Mount> tmpfs_;
    std::string src, dst;
};

// The fixture: every kind of entry, holes, owners, modes, ACLs and
// attributes. Copied with the owners kept, the copy must read the same as
// its source in stat, getfacl and getfattr.
TEST_F(CopyTreeTest, CopyMatchesTheSourceInStatAclsAndAttributes) {
    REQUIRE_ROOT();
    make_dir(src + "/a");
    make_dir(src + "/a/b", 0700);
    make_dir(src + "/a/b/c");
    write_file(src + "/a/b/c/deep", "deep\n");
    write_file(src + "/empty", "");
    std::string large;
    for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) large += std::to_string(i) + ",";
    write_file(src + "/large", large);
    {
        int fd = open((src + "/sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        ASSERT_EQ(pwrite(fd, block.data(), block.size(), 0), 4096);
        ASSERT_EQ(pwrite(fd, block.data(), block.size(), 8 << 20), 4096);
        ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
        close(fd);
    }
    make_link(src + "/a/b/c/deep", src + "/absolute");
    make_link("a/b/c/deep", src + "/relative");
    make_link("/nonexistent/dangling", src + "/dangling");
    write_file(src + "/a/one", "linked\n");
    ASSERT_EQ(link((src + "/a/one").c_str(), (src + "/two").c_str()), 0);
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    {
        int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = src + "/socket";
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        close(sock);
    }
    make_dir(src + "/shared", 02775);
    own(src + "/shared", 4242, 4343);
    write_file(src + "/shared/note", "shared\n");
    write_file(src + "/suid", "#!/bin/sh\n", 04755);
    own(src + "/suid", 4242, 4343);
    ASSERT_EQ(chmod((src + "/suid").c_str(), 04755), 0);
    write_file(src + "/private", "private\n", 0700);
    own(src + "/a", 5000, 5001);
    write_file(src + "/acl", "acl\n");
    shell(src,
          "setfacl -m u:5000:r acl && setfacl -d -m u:4242:rwx shared && "
          "setfacl -m g:4343:rx a && setfattr -n user.colour -v blue acl && "
          "setfattr -n user.dir -v yes a/b && setfattr -n trusted.kind -v pipe fifo");
    ASSERT_EQ(chmod(src.c_str(), 0750), 0);

    ASSERT_EQ(copy(src, dst, true), 0) << std::strerror(errno);

    const std::string stat_all =
        "find . -exec stat -c '%n %F %a %u:%g size=%s blocks=%b dev=%t,%T links=%h "
        "%.9X %.9Y' {} +";
    const std::string acls = "getfacl -R -P -n .";
    const std::string attributes = "getfattr -R -P -h -d -m '^(user|trusted)\\.' .";
    EXPECT_EQ(sorted(shell(dst, stat_all), "\n"), sorted(shell(src, stat_all), "\n"));
    EXPECT_EQ(sorted(shell(dst, acls), "\n\n"), sorted(shell(src, acls), "\n\n"));
    EXPECT_EQ(sorted(shell(dst, attributes), "\n\n"), sorted(shell(src, attributes), "\n\n"));
    EXPECT_EQ(read_file(dst + "/large"), large);
    EXPECT_EQ(read_file(dst + "/sparse"), read_file(src + "/sparse"));

    // The source and copy roots have names of one length, so the rewritten
    // link compared above had the same size.
    EXPECT_EQ(link_target(dst + "/absolute"), dst + "/a/b/c/deep");
    EXPECT_EQ(link_target(dst + "/relative"), "a/b/c/deep");
    EXPECT_EQ(link_target(dst + "/dangling"), "/nonexistent/dangling");
    EXPECT_EQ(lstat_of(dst + "/two").st_ino, lstat_of(dst + "/a/one").st_ino);
}

TEST_F(CopyTreeTest, OwnersFollowTheRuleForEveryKindOfEntry) {
    REQUIRE_ROOT();
    struct Owner {
        uid_t uid;
        gid_t gid;
    };
    const Owner owners[] = {{4242, 4343}, {0, 0}, {5000, 4343}};
    for (int i = 0; i < 3; ++i) {
        std::string n = std::to_string(i);
        write_file(src + "/file" + n, "x");
        make_dir(src + "/dir" + n);
        make_link("file" + n, src + "/link" + n);
        ASSERT_EQ(mkfifo((src + "/fifo" + n).c_str(), 0600), 0);
        for (const char *kind : {"/file", "/dir", "/link", "/fifo"})
            own(src + kind + n, owners[i].uid, owners[i].gid);
    }
    // A handover must keep the set-ID bits that changing an owner clears.
    ASSERT_EQ(chmod((src + "/file0").c_str(), 04755), 0);
    ASSERT_EQ(chmod((src + "/dir0").c_str(), 02775), 0);

    struct Case {
        uid_t old_uid, new_uid;
        gid_t old_gid, new_gid;
        Owner expected[3];
    };
    const Case cases[] = {
        {4242, 6000, 4343, 6001, {{6000, 6001}, {0, 0}, {5000, 6001}}},
        {kAnyUid, 6000, kAnyGid, kAnyGid, {{6000, 4343}, {6000, 0}, {6000, 4343}}},
        {4242, kAnyUid, 4343, kAnyGid, {{4242, 4343}, {0, 0}, {5000, 4343}}},
        {kAnyUid, 6000, 0, 6001, {{6000, 4343}, {6000, 6001}, {6000, 4343}}},
    };
    int row = 0;
    for (const Case &c : cases) {
        std::string out = tmp / ("out" + std::to_string(row++));
        make_dir(out);
        ASSERT_EQ(copy(src, out, false, c.old_uid, c.new_uid, c.old_gid, c.new_gid), 0);
        for (int i = 0; i < 3; ++i) {
            for (const char *kind : {"/file", "/dir", "/link", "/fifo"}) {
                struct stat st = lstat_of(out + kind + std::to_string(i));
                EXPECT_EQ(st.st_uid, c.expected[i].uid) << out << kind << i;
                EXPECT_EQ(st.st_gid, c.expected[i].gid) << out << kind << i;
            }
        }
        EXPECT_EQ(lstat_of(out + "/file0").st_mode & 07777, 04755u) << out;
        EXPECT_EQ(lstat_of(out + "/dir0").st_mode & 07777, 02775u) << out;
    }
}

TEST_F(CopyTreeTest, RootsThatAreMissingOrOfTheWrongKindFail) {
    EXPECT_EQ(copy(src, dst, false), -1) << "the destination must exist";
    EXPECT_FALSE(tarvik::test::file_exists(dst)) << "nothing is created";
    EXPECT_EQ(copy(tmp / "missing", src, false), -1);

    make_dir(dst);
    EXPECT_EQ(copy(src, dst, true), -1) << "the destination must not exist";
    EXPECT_EQ(errno, EEXIST);

    write_file(tmp / "file", "x");
    LogCapture log;
    EXPECT_EQ(copy(tmp / "file", tmp / "new", true), -1);
    EXPECT_EQ(log.text(), "tarvik-test: " + (tmp / "file") + " is not a directory");
    EXPECT_FALSE(tarvik::test::file_exists(tmp / "new"));
}

// Paths below root, sorted, links not followed.
std::vector<std::string> listing(const std::string &root) {
    std::vector<std::string> paths;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        paths.push_back(entry.path().string().substr(root.size()));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A copy into its own source, however the destination is named, is refused
// before anything is made. A sibling whose name merely begins with the
// source's lies outside it.
TEST_F(CopyTreeTest, ADestinationInsideTheSourceIsRefused) {
    make_dir(src + "/inner");
    write_file(src + "/inner/f", "f");
    make_link(src + "/inner", tmp / "to-inner");
    const std::vector<std::string> before = listing(src);
    struct Case {
        std::string dst;
        bool copy_root;
    } cases[] = {
        {src + "/new", true},
        {src + "/new/", true},
        {src + "/inner/new", true},
        {tmp / "to-inner/new", true},
        {src + "/./inner/../new", true},
        {src, false},
        {src + "/inner", false},
        {tmp / "to-inner", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dst + (c.copy_root ? " (root)" : " (contents)"));
        EXPECT_EQ(copy(src, c.dst, c.copy_root), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(listing(src), before);
    }

    ASSERT_EQ(copy(src, src + "2", true), 0) << std::strerror(errno);
    EXPECT_EQ(listing(src + "2"), before);
}

TEST_F(CopyTreeTest, OnlyLinksIntoTheSourceTreeAreRewritten) {
    std::string skel = tmp / "skel", home = tmp / "home";
    make_dir(skel);
    make_dir(skel + "/dir");
    struct Case {
        std::string target, expected;
    };
    const Case cases[] = {
        {skel + "/dir/f", home + "/dir/f"},
        {skel, home},
        {skel + "/", home + "/"},
        {"dir/f", "dir/f"},
        {"/etc/passwd", "/etc/passwd"},
        // The root is a prefix of this name as text, not as a path.
        {skel + "2/f", skel + "2/f"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        make_link(cases[i].target, skel + "/dir/link" + std::to_string(i));

    ASSERT_EQ(copy(skel, home, true), 0);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(link_target(home + "/dir/link" + std::to_string(i)), cases[i].expected)
            << cases[i].target;
}

TEST_F(CopyTreeTest, HardLinksAreKeptWithinOneCopyAndNeverReachIntoAnother) {
    make_dir(src + "/sub");
    write_file(src + "/a", "a");
    ASSERT_EQ(link((src + "/a").c_str(), (src + "/sub/b").c_str()), 0);
    // A name outside the tree: its record can never complete.
    write_file(src + "/c", "c");
    ASSERT_EQ(link((src + "/c").c_str(), (tmp / "outside").c_str()), 0);

    std::string first = tmp / "first", second = tmp / "second";
    ASSERT_EQ(copy(src, first, true), 0);
    EXPECT_EQ(lstat_of(first + "/sub/b").st_ino, lstat_of(first + "/a").st_ino);
    EXPECT_EQ(lstat_of(first + "/a").st_nlink, 2u);
    EXPECT_EQ(lstat_of(first + "/c").st_nlink, 1u);

    ASSERT_EQ(copy(src, second, true), 0);
    EXPECT_EQ(lstat_of(second + "/sub/b").st_ino, lstat_of(second + "/a").st_ino);
    EXPECT_NE(lstat_of(second + "/a").st_ino, lstat_of(first + "/a").st_ino);
    EXPECT_NE(lstat_of(second + "/c").st_ino, lstat_of(first + "/c").st_ino);
    EXPECT_EQ(lstat_of(first + "/a").st_nlink, 2u);
}

TEST_F(CopyTreeTest, NoXattrsSkipsAttributesButKeepsAclsAndModes) {
    REQUIRE_ROOT();
    write_file(src + "/f", "f", 0640);
    make_dir(src + "/d", 0710);
    ASSERT_EQ(mkfifo((src + "/p").c_str(), 0600), 0);
    shell(src,
          "setfacl -m u:5000:r f && setfacl -d -m u:5000:rx d && "
          "setfattr -n user.x -v 1 f && setfattr -n user.y -v 2 d && "
          "setfattr -n trusted.z -v 3 p");

    ASSERT_EQ(copy(src, dst, true, kAnyUid, kAnyUid, kAnyGid, kAnyGid, true), 0);
    EXPECT_EQ(shell(dst, "getfacl -n f d p"), shell(src, "getfacl -n f d p"));
    EXPECT_EQ(shell(dst, "getfattr -d -m '^(user|trusted)\\.' f d p"), "");
}

// ramfs keeps neither ACLs nor extended attributes: they are passed over
// silently, and the permission bits still arrive.
TEST_F(CopyTreeTest, AttributesTheDestinationCannotKeepAreIgnored) {
    REQUIRE_ROOT();
    write_file(src + "/f", "f", 0640);
    make_dir(src + "/d", 0710);
    shell(src,
          "setfacl -m u:5000:r f && setfacl -d -m u:5000:rx d && "
          "setfattr -n user.x -v 1 f && setfattr -n user.y -v 2 d");
    make_dir(dst);
    Mount ramfs("ramfs", dst, "ramfs", 0, "mode=0755");
    if (!ramfs.failure().empty()) GTEST_SKIP() << "cannot mount a ramfs: " << ramfs.failure();

    LogCapture log;
    ASSERT_EQ(copy(src, dst, false), 0) << std::strerror(errno);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(lstat_of(dst + "/f").st_mode & 07777, 0640u);
    EXPECT_EQ(lstat_of(dst + "/d").st_mode & 07777, 0710u);
    EXPECT_EQ(read_file(dst + "/f"), "f");
}

// A user may not give a file a capability: the attribute copy reports it in
// the form "program: message: reason" and fails the copy.
TEST_F(CopyTreeTest, AnAttributeThatCannotBeSetIsReportedAndFails) {
    REQUIRE_ROOT();
    write_file(src + "/tool", "tool", 0755);
    own(src + "/tool", 4242, 4343);
    shell(src,
          "setfattr -n security.capability "
          "-v 0x0000000200200000000000000000000000000000 tool");
    make_dir(dst, 0700);
    own(dst, 4242, 4343);

    auto result = tarvik::test::run_in_child([&] {
        if (setresgid(4343, 4343, 4343) != 0 || setresuid(4242, 4242, 4242) != 0) return 2;
        return copy(src, dst, false) == -1 ? 0 : 1;
    });
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err.rfind("tarvik-test: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("security.capability"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with(": " + std::string(std::strerror(EPERM)) + "\n"))
        << result.err;
}

// /proc/self/mem reads fail at address 0: bound over a file of the tree, it
// is a file whose read fails after a successful open.
TEST_F(CopyTreeTest, AReadErrorFailsTheCopy) {
    REQUIRE_ROOT();
    write_file(src + "/before", "x");
    write_file(src + "/unreadable", "");
    Mount bound("/proc/self/mem", src + "/unreadable", nullptr, MS_BIND, nullptr);
    if (!bound.failure().empty()) GTEST_SKIP() << "cannot bind a file: " << bound.failure();

    EXPECT_EQ(copy(src, dst, true), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(CopyTreeTest, AFullDestinationFailsTheCopy) {
    REQUIRE_ROOT();
    write_file(src + "/big", std::string(1 << 20, 'b'));
    make_dir(dst);
    Mount small("tmpfs", dst, "tmpfs", 0, "size=128k");
    if (!small.failure().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.failure();

    EXPECT_EQ(copy(src, dst, false), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(CopyTreeTest, TreesDeeperThanTheLimitFailWithEloop) {
    std::string path = src;
    for (int level = 1; level <= TREE_DEPTH_MAX; ++level) {
        path += "/d";
        make_dir(path);
    }
    ASSERT_EQ(copy(src, tmp / "deepest-allowed", true), 0) << std::strerror(errno);

    make_dir(path + "/d");
    EXPECT_EQ(copy(src, dst, true), -1);
    EXPECT_EQ(errno, ELOOP);
}

// Links planted in the destination before the copy, where the copy will
// create entries, and in the source: the copy never writes through them.
TEST_F(CopyTreeTest, PlantedLinksToAVictimAreNeverFollowed) {
    REQUIRE_ROOT();
    Victim victim(tmp.path());
    struct Case {
        std::string name, target;
        bool directory;
    };
    const Case planted[] = {
        {"file", victim.file, false},
        {"dir", victim.dir, true},
        {"new", victim.dir + "/planted", false},
    };
    int row = 0;
    for (const Case &c : planted) {
        std::string from = tmp / ("from" + std::to_string(row)),
                    to = tmp / ("to" + std::to_string(row));
        ++row;
        make_dir(from);
        make_dir(to);
        if (c.directory) {
            make_dir(from + "/" + c.name);
            write_file(from + "/" + c.name + "/inside", "copied");
        } else {
            write_file(from + "/" + c.name, "copied");
        }
        make_link(c.target, to + "/" + c.name);
        EXPECT_EQ(copy(from, to, false, kAnyUid, 4242, kAnyGid, 4343), -1) << c.name;
        EXPECT_EQ(errno, EEXIST) << c.name;
    }
    EXPECT_FALSE(tarvik::test::file_exists(victim.dir + "/planted"));

    make_link(victim.file, src + "/file");
    make_link(victim.dir, src + "/dir");
    ASSERT_EQ(copy(src, dst, true, kAnyUid, 4242, kAnyGid, 4343), 0);
    EXPECT_EQ(link_target(dst + "/file"), victim.file);
    EXPECT_EQ(link_target(dst + "/dir"), victim.dir);
    victim.expect_untouched();
}

// Rounds of the race tests: enough for a walk that follows the link to be
// caught in most runs.
constexpr int kSourceRaceRounds = 1000;
constexpr int kDestinationRaceRounds = 200;

size_t open_descriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// A source directory keeps trading places with a link to a victim while
// copies run: no copy may read the victim, whether it succeeds or fails.
TEST_F(CopyTreeTest, ASourceDirectorySwappedForALinkNeverLeadsOutside) {
    Victim victim(tmp.path());
    make_dir(src + "/sub");
    for (int i = 0; i < 4; ++i) write_file(src + "/sub/f" + std::to_string(i), "skeleton");
    // Attributes make the directory's own copy take longer, and a walk that
    // opens it by path after that copy more likely to meet the link.
    if (geteuid() == 0)
        shell(src,
              "setfacl -m u:5000:rx sub && for i in 1 2 3 4 5 6 7 8; do "
              "setfattr -n user.a$i -v $i sub; done");
    make_link(victim.dir, tmp / "swap");
    size_t descriptors = open_descriptors();
    int disturbed = 0;
    {
        tarvik::test::Swapper swapper(src + "/sub", tmp / "swap");
        ASSERT_TRUE(swapper.running());
        usleep(1000);  // the swapper is at work when the copies start
        for (int round = 0; round < kSourceRaceRounds; ++round) {
            std::string out = tmp / ("out" + std::to_string(round));
            int result = copy(src, out, true);
            ASSERT_TRUE(result == 0 || result == -1);
            disturbed += result != 0 || S_ISLNK(lstat_of(out + "/sub").st_mode);
            ASSERT_FALSE(tree_holds(out, "SECRET")) << "round " << round;
        }
    }
    victim.expect_untouched();
    EXPECT_EQ(open_descriptors(), descriptors);
    RecordProperty("disturbed_rounds", disturbed);
}

// A destination directory, in a home its new owner already holds, keeps
// trading places with a link to a victim while the copy fills it.
TEST_F(CopyTreeTest, ADestinationDirectorySwappedForALinkNeverLeadsOutside) {
    REQUIRE_ROOT();
    Victim victim(tmp.path());
    make_dir(src + "/sub");
    make_dir(src + "/sub/inner");
    for (int i = 0; i < 32; ++i) write_file(src + "/sub/f" + std::to_string(i), "skeleton");
    size_t descriptors = open_descriptors();
    int disturbed = 0;
    for (int round = 0; round < kDestinationRaceRounds; ++round) {
        std::string home = tmp / ("home" + std::to_string(round));
        make_dir(home);
        own(home, 4242, 4343);
        make_link(victim.dir, home + "/swap");
        int result;
        {
            tarvik::test::Swapper swapper(home + "/sub", home + "/swap");
            usleep(1000);  // the swapper is waiting for the name when the copy makes it
            result = copy(src, home, false, kAnyUid, 4242, kAnyGid, 4343);
        }
        ASSERT_TRUE(result == 0 || result == -1);
        disturbed += result != 0 || S_ISDIR(lstat_of(home + "/swap").st_mode);
    }
    victim.expect_untouched();
    EXPECT_EQ(open_descriptors(), descriptors);
    RecordProperty("disturbed_rounds", disturbed);
}

}  // namespace
