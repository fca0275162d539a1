// Password hashing over the platform's crypt library. The hashing methods
// themselves are the library's; this only gives them the calling
// convention account code expects.

#include <crypt.h>

#include "tarvik/hostdb.h"

namespace {

// One work area per process: crypt_rn keeps no state between calls, and
// the result, like crypt's, lives until the next call.
crypt_data g_work;

}  // namespace

extern "C" char *pw_encrypt(const char *clear, const char *salt) {
    if (clear == nullptr || salt == nullptr) return nullptr;
    // crypt_rn, unlike crypt, reports a refused setting as null rather
    // than as a "*0"-style text that a caller might store as a hash.
    // The library erases its scratch space itself, so no trace of the
    // password stays in the work area.
    return crypt_rn(clear, salt, &g_work, sizeof g_work);
}
