// btrfs subvolumes. Creating and deleting one is left to the file system's
// own tool, found at fixed places only: the callers run as root, so
// nothing from the environment may choose what is executed.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "tarvik/commonio.h"
#include "tarvik/paths.h"
#include "tarvik/util.h"

namespace {

constexpr long btrfs_magic = 0x9123683E;
// Inode number of the root directory of every btrfs subvolume.
constexpr ino_t subvolume_root_inode = 256;

const char *btrfs_tool() {
    static const char *const places[] = {TARVIK_PATH_BTRFS, TARVIK_PATH_XBIN_BTRFS,
                                         TARVIK_PATH_BIN_BTRFS};
    struct stat st;
    for (const char *place : places) {
        if (stat(place, &st) == 0) return place;
    }
    return nullptr;
}

// 1 without a usable tool, -1 when it could not be run, else its wait
// status.
int run_btrfs(const char *argv[]) {
    const char *tool = btrfs_tool();
    if (tool == nullptr || access(tool, X_OK) != 0) return 1;
    int status = 0;
    if (run_command(tool, argv, nullptr, &status) != 0) return -1;
    return status;
}

}  // namespace

extern "C" int btrfs_create_subvolume(const char *path) {
    const char *argv[] = {"btrfs", "subvolume", "create", path, nullptr};
    return run_btrfs(argv);
}

extern "C" int btrfs_remove_subvolume(const char *path) {
    const char *argv[] = {"btrfs", "subvolume", "delete", "-C", path, nullptr};
    return run_btrfs(argv);
}

extern "C" int btrfs_is_subvolume(const char *path) {
    int on_btrfs = is_btrfs(path);
    if (on_btrfs <= 0) return on_btrfs;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return st.st_ino == subvolume_root_inode && S_ISDIR(st.st_mode) ? 1 : 0;
}

extern "C" int is_btrfs(const char *path) {
    struct statfs sfs;
    if (statfs(path, &sfs) != 0) return -1;
    return sfs.f_type == btrfs_magic ? 1 : 0;
}
