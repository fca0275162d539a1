// Write-back: backup, owner and mode, creation, symbolic links, failures,
// and running external programs.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal.hpp"
#include "tests/engine/test_db.hpp"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

class WritebackTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "db";
    commonio_db db = make_kv_db(path, 0640, 42, 43);

    std::string mount_point;

    void TearDown() override {
        if (db.is_open) commonio_close(&db);
        commonio_unlock(&db);
        if (!mount_point.empty()) umount(mount_point.c_str());
    }
    // Moves the database onto a small tmpfs of its own, for real full disks
    // and extended attributes. Empty, or why this machine cannot mount one.
    std::string move_to_tmpfs(const char *options) {
        std::string point = dir / "small";
        make_dirs(point);
        if (mount("tmpfs", point.c_str(), "tmpfs", 0, options) != 0) {
            return std::string("cannot mount a tmpfs here: ") + strerror(errno);
        }
        mount_point = point;
        path = point + "/db";
        db = make_kv_db(path);
        return "";
    }
    void open_rw(int extra = 0) {
        ASSERT_EQ(commonio_lock(&db), 1);
        ASSERT_EQ(commonio_open(&db, O_RDWR | extra), 1);
    }
    void add(const char *name, const char *value) {
        KvRecord r{name, value};
        kv_record view = r.view();
        ASSERT_EQ(commonio_append(&db, &view), 1);
    }
    // Adds a record in a child running as uid:gid without supplementary
    // groups, and closes the database there: the close's result, or -1 when
    // the child did not get that far.
    int close_change_as(uid_t uid, gid_t gid) {
        pid_t child = fork();
        if (child == 0) {
            KvRecord r{"b", "2"};
            kv_record view = r.view();
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(uid, uid, uid) != 0 || commonio_lock(&db) != 1 ||
                commonio_open(&db, O_RDWR) != 1 || commonio_append(&db, &view) != 1)
                _exit(2);
            int closed = commonio_close(&db);
            commonio_unlock(&db);
            _exit(closed);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status) == 2 ? -1 : WEXITSTATUS(status);
    }
};

struct stat status_of(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(WritebackTest, BackupAndNewFileKeepOwnerAndRestrictedMode) {
    write_file(path, "a:1\n", 0755);
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    const struct timespec old_times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);

    open_rw();
    add("b", "2");
    ASSERT_EQ(commonio_close(&db), 1);

    EXPECT_EQ(read_file(path), "a:1\nb:=2\n");
    EXPECT_EQ(read_file(path + "-"), "a:1\n");
    for (const std::string &file : {path, path + "-"}) {
        SCOPED_TRACE(file);
        struct stat st = status_of(file);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    // Loading reads the file, which may move its access time; the backup
    // carries the times the file had when it was copied.
    struct stat backup = status_of(path + "-");
    EXPECT_EQ(backup.st_mtim.tv_sec, 1100000000);
    EXPECT_FALSE(file_exists(path + "+"));
}

TEST_F(WritebackTest, AbsentFileIsCreatedWithTheHandleDefaults) {
    open_rw(O_CREAT);
    add("a", "1");
    ASSERT_EQ(commonio_close(&db), 1);
    EXPECT_EQ(read_file(path), "a:=1\n");
    struct stat st = status_of(path);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 42u);
    EXPECT_EQ(st.st_gid, 43u);
    EXPECT_FALSE(file_exists(path + "-"));
}

TEST_F(WritebackTest, UnchangedOrReadOnlyCloseTouchesNothing) {
    write_file(path, "a:1\n");
    struct stat before = status_of(path);
    open_rw();
    ASSERT_EQ(commonio_close(&db), 1);
    ASSERT_EQ(commonio_open(&db, O_RDONLY), 1);
    ASSERT_EQ(commonio_close(&db), 1);
    struct stat after = status_of(path);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_FALSE(file_exists(path + "-"));
}

TEST_F(WritebackTest, SymbolicLinkMadeAfterLoadingKeepsBeingALink) {
    open_rw(O_CREAT);
    add("a", "1");
    std::string target = dir / "target";
    write_file(target, "old\n");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(commonio_close(&db), 1);
    EXPECT_TRUE(S_ISLNK(status_of(path).st_mode));
    EXPECT_EQ(read_file(target), "a:=1\n");
}

TEST_F(WritebackTest, FailedRenameLeavesTheTemporaryFile) {
    open_rw(O_CREAT);
    add("a", "1");
    // A non-empty directory in the database's place cannot be renamed over.
    make_dirs(path);
    write_file(path + "/x", "");
    EXPECT_EQ(commonio_close(&db), 0);
    EXPECT_EQ(read_file(path + "+"), "a:=1\n");
    EXPECT_EQ(db.head, nullptr);
}

// A real full file system: the backup fits, the larger new file does not.
TEST_F(WritebackTest, FullFileSystemLeavesTheDatabaseUnchanged) {
    if (std::string why = move_to_tmpfs("size=64k"); !why.empty()) GTEST_SKIP() << why;
    std::string original = "a:" + std::string(20000, 'o') + "\n";
    write_file(path, original);

    open_rw();
    add("b", std::string(30000, 'b').c_str());

    EXPECT_EQ(commonio_close(&db), 0);
    EXPECT_EQ(read_file(path), original);
    EXPECT_FALSE(file_exists(path + "+"));
}

std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    EXPECT_NE(realpath(path.c_str(), resolved), nullptr) << path;
    return resolved;
}

// Stands in for the write-back's fsync: records which file each sync was
// for and what the database file and its backup held at that moment, and
// fails the sync of one chosen path.
class SyncRecorder {
  public:
    struct Sync {
        std::string path, database, backup;
    };
    std::vector<Sync> syncs;
    std::string fail_path;
    int fail_errno = 0;

    explicit SyncRecorder(const std::string &db_path) : db_path_(db_path) {
        current_ = this;
        previous_ = tarvik::engine::set_sync_call(record);
    }
    ~SyncRecorder() {
        tarvik::engine::set_sync_call(previous_);
        current_ = nullptr;
    }
    SyncRecorder(const SyncRecorder &) = delete;
    SyncRecorder &operator=(const SyncRecorder &) = delete;

  private:
    static inline SyncRecorder *current_ = nullptr;
    std::string db_path_;
    tarvik::engine::SyncCall previous_;

    static std::string content(const std::string &path) {
        return file_exists(path) ? read_file(path) : "(absent)";
    }
    static int record(int fd) {
        std::string path = real_path("/proc/self/fd/" + std::to_string(fd));
        SyncRecorder &self = *current_;
        self.syncs.push_back({path, content(self.db_path_), content(self.db_path_ + "-")});
        if (path == self.fail_path) {
            errno = self.fail_errno;
            return -1;
        }
        return fsync(fd);
    }
};

// A power cut must find each file whole: the backup and the new file are on
// disk before they take their names, and the renames are made durable after.
TEST_F(WritebackTest, SyncsEachFileBeforeItsRenameAndTheDirectoryAfter) {
    write_file(path, "a:1\n");
    write_file(path + "-", "a:0\n");
    SyncRecorder recorder(path);
    open_rw();
    add("b", "2");
    ASSERT_EQ(commonio_close(&db), 1);

    std::string here = real_path(dir.path());
    std::vector<std::string> paths, databases, backups;
    for (const auto &sync : recorder.syncs) {
        paths.push_back(sync.path);
        databases.push_back(sync.database);
        backups.push_back(sync.backup);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{here + "/db-+", here + "/db+", here}));
    EXPECT_EQ(databases, (std::vector<std::string>{"a:1\n", "a:1\n", "a:1\nb:=2\n"}));
    EXPECT_EQ(backups, (std::vector<std::string>{"a:0\n", "a:1\n", "a:1\n"}));
}

// Stands in for the kernel's copy: refuses it with `error`, after copying
// `before_refusal` bytes the real way.
struct RefusedCopy {
    static inline int error = 0;
    static inline ssize_t before_refusal = 0;
    static ssize_t call(int from, off64_t *from_at, int to, off64_t *to_at, size_t size,
                        unsigned flags) {
        ssize_t copied = *from_at;
        if (copied < before_refusal)
            return copy_file_range(from, from_at, to, to_at,
                                   std::min(size, static_cast<size_t>(before_refusal - copied)),
                                   flags);
        errno = error;
        return -1;
    }
};

// The disk fills while the backup is copied, by the kernel or through a
// buffer (where a write comes back short before one fails): the earlier
// backup must survive whole, since the database file is then the only
// other copy.
TEST_F(WritebackTest, BackupThatDoesNotFitKeepsThePreviousBackup) {
    if (std::string why = move_to_tmpfs("size=64k"); !why.empty()) GTEST_SKIP() << why;
    std::string original = "a:" + std::string(40000, 'o') + "\n";
    for (bool kernel_copy : {true, false}) {
        SCOPED_TRACE(kernel_copy ? "kernel copy" : "kernel copy refused");
        write_file(path, original);
        write_file(path + "-", "a:earlier\n");
        RefusedCopy::error = EXDEV;
        RefusedCopy::before_refusal = 0;
        auto previous = kernel_copy ? nullptr : tarvik::engine::set_copy_call(RefusedCopy::call);
        open_rw();
        add("b", "2");

        EXPECT_EQ(commonio_close(&db), 0);
        if (previous != nullptr) tarvik::engine::set_copy_call(previous);
        commonio_unlock(&db);
        EXPECT_TRUE(read_file(path) == original) << "the database file changed";
        EXPECT_EQ(read_file(path + "-"), "a:earlier\n");
        EXPECT_FALSE(file_exists(path + "-+"));
        EXPECT_FALSE(file_exists(path + "+"));
    }
}

// Where the kernel will not copy the backup, it is copied through a buffer
// from where the kernel stopped; any other failure of the copy fails the
// write-back and keeps the earlier backup.
TEST_F(WritebackTest, BackupCopyThatTheKernelRefuses) {
    std::string old_text;
    for (int i = 0; i < 20000; ++i)
        old_text += "n" + std::to_string(i) + ":" + std::to_string(i) + "\n";
    const struct timespec old_times[2] = {{1000000000, 0}, {1100000000, 0}};
    struct Case {
        int error;
        ssize_t before_refusal;
        bool written;
    } cases[] = {
        {EXDEV, 0, true},      {ENOSYS, 0, true}, {EINVAL, 0, true},       {EOPNOTSUPP, 0, true},
        {EXDEV, 100000, true}, {EIO, 0, false},   {ENOSPC, 100000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strerror(c.error)) + " after " + std::to_string(c.before_refusal));
        write_file(path, old_text, 0600);
        write_file(path + "-", "earlier\n");
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
        RefusedCopy::error = c.error;
        RefusedCopy::before_refusal = c.before_refusal;
        auto previous = tarvik::engine::set_copy_call(RefusedCopy::call);
        open_rw();
        add("b", "2");
        EXPECT_EQ(commonio_close(&db), c.written ? 1 : 0);
        tarvik::engine::set_copy_call(previous);
        commonio_unlock(&db);

        EXPECT_TRUE(read_file(path) == (c.written ? old_text + "b:=2\n" : old_text));
        EXPECT_TRUE(read_file(path + "-") == (c.written ? old_text : "earlier\n"));
        EXPECT_FALSE(file_exists(path + "-+"));
        EXPECT_FALSE(file_exists(path + "+"));
        if (!c.written) continue;
        struct stat backup = status_of(path + "-");
        EXPECT_EQ(backup.st_mode & 07777, 0600u);
        EXPECT_EQ(backup.st_mtim.tv_sec, 1100000000);
    }
}

// A failed sync of a file leaves everything as before; once the file is
// renamed, only a directory sync that could have worked is a failure.
TEST_F(WritebackTest, FailedSyncs) {
    struct Case {
        const char *synced;  // "" is the directory
        int error;
        int result;
        bool replaced;
    };
    const Case cases[] = {
        {"db-+", EIO, 0, false}, {"db+", EIO, 0, false}, {"", EIO, 0, true},
        {"", EINVAL, 1, true},   {"", EROFS, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.synced) + " " + strerror(c.error));
        write_file(path, "a:1\n");
        write_file(path + "-", "a:0\n");
        SyncRecorder recorder(path);
        recorder.fail_path = real_path(dir.path()) + (*c.synced ? "/" : "") + c.synced;
        recorder.fail_errno = c.error;
        open_rw();
        add("b", "2");

        EXPECT_EQ(commonio_close(&db), c.result);
        EXPECT_EQ(read_file(path), c.replaced ? "a:1\nb:=2\n" : "a:1\n");
        EXPECT_EQ(read_file(path + "-"), std::string(c.synced) == "db-+" ? "a:0\n" : "a:1\n");
        EXPECT_FALSE(file_exists(path + "-+"));
        EXPECT_FALSE(file_exists(path + "+"));
        commonio_unlock(&db);
    }
}

std::string xattr_of(const std::string &path, const char *name) {
    char value[256];
    ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("(") + strerror(errno) + ")" : std::string(value, size);
}

// An access ACL granting one more user: owner rwx, user 4242 rwx, group r-x,
// mask r-x, others r-x (mode 0755), in the kernel's attribute format.
std::string access_acl() {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const Entry entries[] = {{0x01, 7, UINT32_MAX},
                             {0x02, 7, 4242},
                             {0x04, 5, UINT32_MAX},
                             {0x10, 5, UINT32_MAX},
                             {0x20, 5, UINT32_MAX}};
    const uint32_t version = 2;
    std::string acl(reinterpret_cast<const char *>(&version), sizeof version);
    acl.append(reinterpret_cast<const char *>(entries), sizeof entries);
    return acl;
}

// The security label travels as an extended attribute; an ACL among them
// must not bring back the mode bits the new file may not have.
TEST_F(WritebackTest, ExtendedAttributesCarryOverToBackupAndNewFile) {
    if (std::string why = move_to_tmpfs("size=1m"); !why.empty()) GTEST_SKIP() << why;
    write_file(path, "a:1\n", 0755);
    if (setxattr(path.c_str(), "user.label", "confined", 8, 0) != 0) {
        GTEST_SKIP() << "this kernel keeps no user attributes on tmpfs: " << strerror(errno);
    }
    std::string acl = access_acl();
    if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "this kernel keeps no ACLs on tmpfs: " << strerror(errno);
    }
    open_rw();
    add("b", "2");
    ASSERT_EQ(commonio_close(&db), 1);

    EXPECT_EQ(read_file(path), "a:1\nb:=2\n");
    for (const std::string &file : {path, path + "-"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(xattr_of(file, "user.label"), "confined");
        EXPECT_GT(getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0);
        EXPECT_EQ(status_of(file).st_mode & 07777, 0644u);
    }
}

// An unprivileged owner may not set security attributes; its write-back
// still succeeds and keeps the attributes it may set.
TEST_F(WritebackTest, AttributesTheCallerMayNotSetAreSkipped) {
    if (std::string why = move_to_tmpfs("size=1m"); !why.empty()) GTEST_SKIP() << why;
    const uid_t owner = 4242;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(chown(mount_point.c_str(), owner, owner), 0);
    write_file(path, "a:1\n");
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    if (setxattr(path.c_str(), "user.label", "confined", 8, 0) != 0 ||
        setxattr(path.c_str(), "security.tarvik", "x", 1, 0) != 0) {
        GTEST_SKIP() << "this kernel keeps no such attributes on tmpfs: " << strerror(errno);
    }

    ASSERT_EQ(close_change_as(owner, owner), 1);

    EXPECT_EQ(read_file(path), "a:1\nb:=2\n");
    EXPECT_EQ(xattr_of(path, "user.label"), "confined");
    EXPECT_EQ(getxattr(path.c_str(), "security.tarvik", nullptr, 0), -1);
}

// An owner who may not give the new files the database's group (uid 42,
// not in group 0, on a file of 42:0 in its own directory) must not get
// files of its own group instead: the write-back fails before any file is
// replaced.
TEST_F(WritebackTest, OwnerAndGroupThatCannotBeKeptFailTheWriteBack) {
    const uid_t owner = 42;
    const gid_t own_group = 43;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string home = dir / "home";
    make_dirs(home);
    ASSERT_EQ(chown(home.c_str(), owner, own_group), 0);
    path = home + "/db";
    db = make_kv_db(path);
    write_file(path, "a:1\n", 0640);
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);

    EXPECT_EQ(close_change_as(owner, own_group), 0);
    EXPECT_EQ(read_file(path), "a:1\n");
    EXPECT_EQ(status_of(path).st_gid, 0u);
    EXPECT_EQ(files_in(home), (std::map<std::string, std::string>{{"db", "a:1\n"}}));
}

TEST(RunCommand, ReportsTheWaitStatusAndPassesTheVectors) {
    TempDir dir;
    std::string program = dir / "prog";
    install_standin(program, 3);
    const char *argv[] = {"name", "one two", nullptr};
    const char *envp[] = {"A=1", nullptr};
    int status = -1;
    ASSERT_EQ(run_command(program.c_str(), argv, envp, &status), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    auto calls = standin_calls(program);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"name", "one two"}));
    EXPECT_EQ(calls[0].env, (std::vector<std::string>{"A=1"}));
}

TEST(RunCommand, MissingAndUnexecutablePrograms) {
    TempDir dir;
    const char *argv[] = {"x", nullptr};
    int status = -1;
    ASSERT_EQ(run_command((dir / "absent").c_str(), argv, nullptr, &status), 0);
    EXPECT_EQ(WEXITSTATUS(status), 127);

    std::string plain = dir / "plain";
    write_file(plain, "not a program", 0644);
    LogCapture log;
    ASSERT_EQ(run_command(plain.c_str(), argv, nullptr, &status), 0);
    EXPECT_EQ(WEXITSTATUS(status), 126);
}

}  // namespace

namespace {

int refuse() {
    return 0;
}

TEST_F(WritebackTest, HooksThatRefuseStopLoadingAndWriting) {
    write_file(path, "a:1\n");
    commonio_ops refusing_open = kv_ops;
    refusing_open.open_hook = refuse;
    db.ops = &refusing_open;
    EXPECT_EQ(commonio_open(&db, O_RDONLY), 0);
    EXPECT_FALSE(db.is_open);
    EXPECT_EQ(db.fp, nullptr);
    EXPECT_EQ(db.head, nullptr);

    commonio_ops refusing_close = kv_ops;
    refusing_close.close_hook = refuse;
    db.ops = &refusing_close;
    open_rw();
    add("b", "2");
    EXPECT_EQ(commonio_close(&db), 0);
    EXPECT_EQ(db.fp, nullptr);
    EXPECT_EQ(db.head, nullptr);
    EXPECT_EQ(read_file(path), "a:1\n");
    EXPECT_FALSE(file_exists(path + "-"));
    db.ops = &kv_ops;
}

}  // namespace
