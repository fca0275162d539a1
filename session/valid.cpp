// Password comparison for a passwd record that may stand for an unknown
// user.

#include <pwd.h>

#include <cstring>

#include "tarvik/hostdb.h"
#include "tarvik/session.h"

namespace {
// Any fixed salt serves; its only job is to make an unknown user cost a
// hash like a known one, so that a quick refusal does not tell which
// names exist.
constexpr char kDecoySalt[] = "Xv";
}  // namespace

extern "C" bool valid(const char *password, const struct passwd *ent) {
    const bool known = ent->pw_name != nullptr;
    const char *stored = ent->pw_passwd != nullptr ? ent->pw_passwd : "";
    // An empty password field opens the account for an empty password only.
    if (known && *stored == '\0') return *password == '\0';
    const char *hash = pw_encrypt(password, known ? stored : kDecoySalt);
    return known && hash != nullptr && std::strcmp(hash, stored) == 0;
}
