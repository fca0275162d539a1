// Linked into a second build of newacct with --wrap=tarvik_getgrgid: a
// platform without a group 0, which the host layer always answers for.
#include <sys/types.h>

#include "platform/accounts.h"

extern "C" struct group *__real_tarvik_getgrgid(gid_t gid);

extern "C" struct group *__wrap_tarvik_getgrgid(gid_t gid) {
    return gid == 0 ? nullptr : __real_tarvik_getgrgid(gid);
}
