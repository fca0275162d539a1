// Whether a user still has running processes, for programs that are about to
// delete or change the user. Best effort: the process table changes under
// us, so anything that vanished or cannot be read simply does not count.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "tarvik/common.h"
#include "tarvik/commonio.h"
#include "tarvik/identity.h"
#include "tarvik/subid.h"

namespace {

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Holds the subordinate UID database for the walk. A caller that already
// has it loaded keeps it: the open then fails, the caller's records answer
// the queries, and only a database this walk opened is closed again.
class SubUidDatabase {
  public:
    SubUidDatabase() : opened_(sub_uid_open(O_RDONLY) != 0) {}
    ~SubUidDatabase() {
        if (opened_) sub_uid_close();
    }
    SubUidDatabase(const SubUidDatabase &) = delete;
    SubUidDatabase &operator=(const SubUidDatabase &) = delete;

  private:
    bool opened_;
};

// Real, effective and saved UID from "/proc/<path>/status"; false when the
// file or its Uid line is missing or malformed.
bool read_status_uids(const char *path, unsigned long uids[3]) {
    char status_path[40];
    if (std::snprintf(status_path, sizeof status_path, "/proc/%s/status", path) >=
        int(sizeof status_path))
        return false;
    File status(std::fopen(status_path, "re"));
    if (!status) return false;
    char line[1024];
    while (std::fgets(line, sizeof line, status.get()) != nullptr) {
        if (std::strncmp(line, "Uid:\t", 5) == 0)
            return std::sscanf(line, "Uid:\t%lu\t%lu\t%lu\n", &uids[0], &uids[1], &uids[2]) == 3;
    }
    return false;
}

// The kernel names a namespace by its link target; a link that cannot be
// read counts as ours, since nothing better is known.
bool in_other_user_namespace(const char *path) {
    char ns_path[41];
    if (std::snprintf(ns_path, sizeof ns_path, "/proc/%s/ns/user", path) >= int(sizeof ns_path))
        return false;
    char theirs[512];
    char ours[512];
    ssize_t their_length = readlink(ns_path, theirs, sizeof theirs);
    ssize_t our_length = readlink("/proc/self/ns/user", ours, sizeof ours);
    if (their_length < 0 || our_length < 0) return false;
    return their_length != our_length ||
           std::memcmp(theirs, ours, static_cast<size_t>(our_length)) != 0;
}

// A process or thread belongs to the user when any of its UIDs is the
// user's, or, inside another user namespace, lies in the user's
// subordinate range (its IDs there are the user's to hand out).
bool runs_as_user(const char *name, const char *path, uid_t uid) {
    unsigned long uids[3];
    if (!read_status_uids(path, uids)) return false;
    for (unsigned long id : uids) {
        if (id == uid) return true;
    }
    if (!in_other_user_namespace(path)) return false;
    for (unsigned long id : uids) {
        if (have_sub_uids(name, static_cast<uid_t>(id), 1)) return true;
    }
    return false;
}

// A thread can switch its own UID with the raw system call, so the main
// thread's status does not speak for the others.
bool has_thread_of_user(const char *name, pid_t pid, uid_t uid) {
    char task_path[22];
    std::snprintf(task_path, sizeof task_path, "/proc/%lu/task", static_cast<unsigned long>(pid));
    Dir tasks(opendir(task_path));
    if (!tasks) return false;
    while (const dirent *entry = readdir(tasks.get())) {
        pid_t tid;
        if (get_pid(entry->d_name, &tid) == 0 || tid == pid) continue;
        char thread_path[27];
        std::snprintf(thread_path, sizeof thread_path, "%lu/task/%lu",
                      static_cast<unsigned long>(pid), static_cast<unsigned long>(tid));
        if (runs_as_user(name, thread_path, uid)) return true;
    }
    return false;
}

// Processes under another root directory (a chroot, a container) are
// outside the account database we are changing.
bool shares_root(pid_t pid, const struct stat &root) {
    char root_path[22];
    std::snprintf(root_path, sizeof root_path, "/proc/%lu/root", static_cast<unsigned long>(pid));
    struct stat process_root;
    return stat(root_path, &process_root) == 0 && process_root.st_dev == root.st_dev &&
           process_root.st_ino == root.st_ino;
}

// The first process of the user found in the walk, or 0.
pid_t find_user_process(const char *name, uid_t uid) {
    SubUidDatabase subordinate_uids;
    Dir proc(opendir("/proc"));
    if (!proc) {
        std::perror("opendir /proc");
        return 0;
    }
    struct stat root;
    if (stat("/", &root) != 0) {
        std::perror("stat (\"/\")");
        return 0;
    }
    while (const dirent *entry = readdir(proc.get())) {
        const char *text = entry->d_name;
        if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) continue;
        if (text[0] == '.') ++text;
        pid_t pid;
        if (get_pid(text, &pid) == 0 || !shares_root(pid, root)) continue;
        if (runs_as_user(name, text, uid) || has_thread_of_user(name, pid, uid)) return pid;
    }
    return 0;
}

}  // namespace

extern "C" int user_busy(const char *name, uid_t uid) {
    pid_t pid = find_user_process(name, uid);
    if (pid == 0) return 0;
    std::fprintf(tarvik_logfd, tarvik_gettext("%s: user %s is currently used by process %d\n"),
                 Prog, name, static_cast<int>(pid));
    return 1;
}
