// Password comparison for a passwd record that may stand for an unknown
// user.

#include <pwd.h>

#include <cstring>
#include <string>

#include "tarvik/hostdb.h"
#include "tarvik/session.h"
#include "util/crypt_method.hpp"

namespace {
// An unknown user must cost a hash like a known one, so that a quick
// refusal does not tell which names exist. Known users' hashes were made
// with the site's method and rounds drawn from its range, so the decoy is
// hashed with that method and the middle of that range; its salt and its
// rounds are fixed, since a decoy whose cost varied from call to call
// would stand out from a known user's, which is the same every time.
constexpr char kDecoySalt[] = "Xv3kQ9rTn/bW.c7LmP2dZs8HfY4gJ6aE1uN5oR0iKqVw";
}  // namespace

extern "C" bool valid(const char *password, const struct passwd *ent) {
    const bool known = ent->pw_name != nullptr;
    const char *stored = ent->pw_passwd != nullptr ? ent->pw_passwd : "";
    // An empty password field opens the account for an empty password only.
    if (known && *stored == '\0') return *password == '\0';
    if (!known) {
        pw_encrypt(password, tarvik::util::configured_setting_with_salt(kDecoySalt).c_str());
        return false;
    }
    const char *hash = pw_encrypt(password, stored);
    return hash != nullptr && std::strcmp(hash, stored) == 0;
}
