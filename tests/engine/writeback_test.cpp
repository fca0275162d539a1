// Write-back: backup, owner and mode, creation, symbolic links, failures,
// and running external programs.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/test_db.hpp"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

class WritebackTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "db";
    commonio_db db = make_kv_db(path, 0640, 42, 43);

    void TearDown() override {
        if (db.is_open) commonio_close(&db);
        commonio_unlock(&db);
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
    std::string mount_point = dir / "small";
    make_dirs(mount_point);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    std::string small_path = mount_point + "/db";
    std::string original(20000, 'o');
    original = "a:" + original + "\n";
    write_file(small_path, original);

    commonio_db small = make_kv_db(small_path);
    ASSERT_EQ(commonio_lock(&small), 1);
    ASSERT_EQ(commonio_open(&small, O_RDWR), 1);
    std::string big(30000, 'b');
    KvRecord r{"b", big};
    kv_record view = r.view();
    ASSERT_EQ(commonio_append(&small, &view), 1);

    EXPECT_EQ(commonio_close(&small), 0);
    EXPECT_EQ(read_file(small_path), original);
    EXPECT_FALSE(file_exists(small_path + "+"));
    commonio_unlock(&small);
    umount(mount_point.c_str());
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
