// The ID maps of a new user namespace: reading the mappings from the command
// line and writing them to the namespace process's uid_map or gid_map file.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvik/common.h"
#include "tarvik/identity.h"
#include "tarvik/subid.h"
#include "tarvik/util.h"

// The table get_map_ranges hands out and write_mapping takes back.
static_assert(sizeof(id_map_entry) == 24);
static_assert(offsetof(id_map_entry, inside_start) == 0);
static_assert(offsetof(id_map_entry, outside_start) == 8);
static_assert(offsetof(id_map_entry, length) == 16);

namespace {

constexpr uint64_t kIdMax = 4294967295u;
// Room for one "%lu %lu %lu\n" line of three 64-bit numbers.
constexpr size_t kLineRoom = 66;

[[noreturn]] void fail_overflow() {
    std::fprintf(tarvik_logfd, tarvik_gettext("%s: subuid overflow detected.\n"), Prog);
    std::exit(EXIT_FAILURE);
}

// A mapping must stay inside the 32-bit ID space on both sides; the checks
// run in an order where no step can itself wrap around.
void check_entry(const id_map_entry &entry) {
    if (UINT64_MAX - entry.inside_start <= entry.length ||
        UINT64_MAX - entry.outside_start <= entry.length)
        fail_overflow();
    if (entry.inside_start > kIdMax || entry.outside_start > kIdMax || entry.length > kIdMax)
        fail_overflow();
    uint64_t outside_end = entry.outside_start + entry.length;
    uint64_t inside_end = entry.inside_start + entry.length;
    if (outside_end > kIdMax || inside_end > kIdMax) fail_overflow();
    if (outside_end < entry.outside_start || inside_end < entry.inside_start) fail_overflow();
}

bool read_number(const char *text, uint64_t *value) {
    unsigned long number;
    if (getulong(text, &number) == 0) return false;
    *value = number;
    return true;
}

bool read_entry(char **triple, id_map_entry *entry) {
    return read_number(triple[0], &entry->inside_start) &&
           read_number(triple[1], &entry->outside_start) && read_number(triple[2], &entry->length);
}

// A set-UID caller keeps its permitted capabilities across the switch to
// the invoking user, so that the map is written with that user's identity
// but only the one capability the kernel asks for.
void become_invoking_user(uid_t ruid) {
    if (geteuid() != 0 || geteuid() == ruid) return;
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: Could not prctl(PR_SET_KEEPCAPS)\n"), Prog);
        std::exit(EXIT_FAILURE);
    }
    if (seteuid(ruid) < 0) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: Could not seteuid to %d\n"), Prog,
                     static_cast<int>(ruid));
        std::exit(EXIT_FAILURE);
    }
}

// Mapping the parent's root needs CAP_SETFCAP too: the kernel asks for it so
// that file capabilities cannot be forged for the outside root.
void keep_only_capability(int cap, int ranges, const id_map_entry *mappings) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    uint32_t bits = 1u << cap;
    if (maps_lower_root(cap, ranges, mappings)) bits |= 1u << CAP_SETFCAP;
    data[0].effective = data[0].permitted = bits;
    if (syscall(SYS_capset, &header, data) < 0) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: Could not set caps\n"), Prog);
        std::exit(EXIT_FAILURE);
    }
}

// The kernel takes a map file in a single write only, so the whole text is
// built first.
size_t format_mappings(char *text, size_t size, int ranges, const id_map_entry *mappings) {
    size_t used = 0;
    for (int i = 0; i < ranges; ++i) {
        size_t left = size - used;
        int written = std::snprintf(text + used, left, "%lu %lu %lu\n",
                                    static_cast<unsigned long>(mappings[i].inside_start),
                                    static_cast<unsigned long>(mappings[i].outside_start),
                                    static_cast<unsigned long>(mappings[i].length));
        if (written <= 0 || static_cast<size_t>(written) >= left) {
            std::fprintf(tarvik_logfd, tarvik_gettext("%s: snprintf failed!\n"), Prog);
            std::exit(EXIT_FAILURE);
        }
        used += static_cast<size_t>(written);
    }
    return used;
}

}  // namespace

extern "C" struct id_map_entry *get_map_ranges(int ranges, int argc, char **argv) {
    if (ranges < 0 || argc < 0) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: error calculating number of arguments\n"),
                     Prog);
        return nullptr;
    }
    // In 64 bits: argc + 2 must not wrap for the largest argc.
    if (static_cast<int64_t>(ranges) != (static_cast<int64_t>(argc) + 2) / 3) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: ranges: %u is wrong for argc: %d\n"), Prog,
                     static_cast<unsigned>(ranges), argc);
        return nullptr;
    }
    if (static_cast<int64_t>(ranges) * 3 > argc) {
        std::fprintf(tarvik_logfd, tarvik_gettext("ranges: %u argc: %d\n"),
                     static_cast<unsigned>(ranges), argc);
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: Not enough arguments to form %u mappings\n"),
                     Prog, static_cast<unsigned>(ranges));
        return nullptr;
    }
    // At least one entry, so that an empty table is not mistaken for a
    // failed allocation.
    auto *mappings = static_cast<id_map_entry *>(
        std::calloc(ranges > 0 ? static_cast<size_t>(ranges) : 1, sizeof(id_map_entry)));
    if (mappings == nullptr) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: Memory allocation failure\n"), Prog);
        std::exit(EXIT_FAILURE);
    }
    for (int i = 0; i < ranges; ++i) {
        if (!read_entry(argv + 3 * i, &mappings[i])) {
            std::free(mappings);
            return nullptr;
        }
        check_entry(mappings[i]);
    }
    return mappings;
}

extern "C" bool maps_lower_root(int cap, int ranges, const struct id_map_entry *mappings) {
    if (cap != CAP_SETUID) return false;
    for (int i = 0; i < ranges; ++i) {
        if (mappings[i].outside_start == 0) return true;
    }
    return false;
}

extern "C" void write_mapping(int proc_dir_fd, int ranges, const struct id_map_entry *mappings,
                              const char *map_file, uid_t ruid) {
    int cap;
    if (std::strcmp(map_file, "uid_map") == 0) {
        cap = CAP_SETUID;
    } else if (std::strcmp(map_file, "gid_map") == 0) {
        cap = CAP_SETGID;
    } else {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: Invalid map file %s specified\n"), Prog,
                     map_file);
        std::exit(EXIT_FAILURE);
    }
    become_invoking_user(ruid);
    keep_only_capability(cap, ranges, mappings);

    size_t size = static_cast<size_t>(ranges) * kLineRoom;
    char *text = static_cast<char *>(xmalloc(size));
    size_t length = format_mappings(text, size, ranges, mappings);

    int fd = openat(proc_dir_fd, map_file, O_WRONLY);
    if (fd < 0) {
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: open of %s failed: %s\n"), Prog, map_file,
                     std::strerror(errno));
        std::exit(EXIT_FAILURE);
    }
    ssize_t written = write(fd, text, length);
    if (written < 0 || static_cast<size_t>(written) != length) {
        // A short write sets no error of its own; say what happened.
        if (written >= 0) errno = EIO;
        std::fprintf(tarvik_logfd, tarvik_gettext("%s: write to %s failed: %s\n"), Prog, map_file,
                     std::strerror(errno));
        std::exit(EXIT_FAILURE);
    }
    // The kernel checks the map when it is written; close cannot undo it.
    close(fd);
    std::free(text);
}
