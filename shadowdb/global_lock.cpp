// The global lock over the passwd and shadow files, taken in that order.

#include <unistd.h>

#include "shadowdb/lock_wait.hpp"
#include "tarvik/commonio.h"
#include "tarvik/hostdb.h"
#include "tarvik/shadow.h"

namespace {

constexpr int kTries = 15;

void sleep_seconds(unsigned seconds) {
    sleep(seconds);
}
tarvik::shadowdb::LockWait lock_wait = sleep_seconds;

// Tries the lock of one database until it is won or the 15 tries are used
// up; only failed tries count, so that both databases share one budget of
// 15, one second apart. Only the last possible try reports why it failed.
// Each try is a single attempt on the lock file: the engine's waiting lock
// would itself retry 15 times inside every try.
bool lock_within(commonio_db *db, int &failed_tries) {
    for (bool first = true; failed_tries < kTries; first = false) {
        if (!first) lock_wait(1);
        if (commonio_lock_nowait(db, failed_tries == kTries - 1) != 0) return true;
        ++failed_tries;
    }
    return false;
}

}  // namespace

tarvik::shadowdb::LockWait tarvik::shadowdb::set_lckpwdf_wait(LockWait wait) {
    const LockWait previous = lock_wait;
    lock_wait = wait;
    return previous;
}

extern "C" int lckpwdf(void) {
    int failed_tries = 0;
    if (!lock_within(__pw_get_db(), failed_tries)) return -1;
    if (!lock_within(&shadow_db, failed_tries)) {
        pw_unlock();
        return -1;
    }
    return 0;
}

extern "C" int ulckpwdf(void) {
    if (pw_unlock() == 0) return -1;
    return spw_unlock() != 0 ? 0 : -1;
}
