// Classifying an account by the aging fields of its shadow record.
#include <cstring>

#include "session/days.hpp"
#include "tarvik/session.h"

namespace {

// At 10000 days a maximum age no longer means anything: such passwords are
// treated as never expiring.
constexpr long kNeverExpires = 10000;

}  // namespace

extern "C" int isexpired(const struct passwd *pw, const struct spwd *sp) {
    using tarvik::session::saturating_add;
    if (sp == nullptr) return 0;
    const long now = tarvik::session::today();
    if (sp->sp_expire > 0 && now >= sp->sp_expire) return 3;
    // A last change of day 0 with the password kept in the shadow file is
    // the administrator's way of forcing a change at the next login.
    if (sp->sp_lstchg == 0 && std::strcmp(pw->pw_passwd, "x") == 0) return 1;
    if (sp->sp_lstchg > 0 && sp->sp_max >= 0 && sp->sp_inact >= 0 &&
        now >= saturating_add(saturating_add(sp->sp_lstchg, sp->sp_max), sp->sp_inact))
        return 2;
    if (sp->sp_lstchg == -1 || sp->sp_max == -1 || sp->sp_max >= kNeverExpires) return 0;
    return now >= saturating_add(sp->sp_lstchg, sp->sp_max) ? 1 : 0;
}
