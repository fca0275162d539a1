// The global lock over the passwd and shadow files, taken in that order.

#include <unistd.h>

#include "engine/internal.hpp"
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
// 15, one second apart. Only a lock held by a live process is worth another
// try; it is reported by the last possible one. Each try is a single
// attempt on the lock file: the engine's waiting lock would itself retry 15
// times inside every try.
bool lock_within(commonio_db *db, int &failed_tries) {
    using tarvik::engine::LockTry;
    for (bool first = true; failed_tries < kTries; first = false) {
        if (!first) lock_wait(1);
        LockTry outcome = tarvik::engine::try_lock(db, failed_tries == kTries - 1);
        if (outcome == LockTry::locked) return true;
        if (outcome == LockTry::failed) return false;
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
