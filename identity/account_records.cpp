// The invoking user's record, a caller's passwd record filled with the
// password that the shadow file holds, and a shadow record made up for an
// account that has none.
#include <unistd.h>

#include <climits>

#include "platform/accounts.h"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "tarvik/shadow.h"
#include "tarvik/util.h"

extern "C" struct passwd *get_my_pwent(void) {
    const char *login = tarvik_getlogin();
    const uid_t real_uid = getuid();
    // The login name wins only while it still names us: after su it names
    // the user we came from.
    if (login != nullptr && *login != '\0') {
        passwd *pw = xandroid_polyfill_getpwnam(login);
        if (pw != nullptr && pw->pw_uid == real_uid) return pw;
        pw_free(pw);
    }
    return xandroid_polyfill_getpwuid(real_uid);
}

extern "C" void pw_entry(const char *name, struct passwd *pwent) {
    const passwd *pw = android_polyfill_getpwnam(name);
    if (pw == nullptr) {
        pwent->pw_name = nullptr;
        return;
    }
    pwent->pw_name = xstrdup(pw->pw_name);
    pwent->pw_uid = pw->pw_uid;
    pwent->pw_gid = pw->pw_gid;
    pwent->pw_gecos = xstrdup(pw->pw_gecos);
    pwent->pw_dir = xstrdup(pw->pw_dir);
    pwent->pw_shell = xstrdup(pw->pw_shell);
    // The adjusted record's password is a constant text, so the shadow
    // lookup below cannot overwrite it.
    const spwd *sp = getspnam(name);
    pwent->pw_passwd = xstrdup(sp != nullptr ? sp->sp_pwdp : pw->pw_passwd);
}

extern "C" struct spwd *pwd_to_spwd(const struct passwd *pw) {
    static spwd record;
    // Day 0 would read as "change the password at the next login".
    const long today = static_cast<long>(gettime() / (24 * 60 * 60));
    record.sp_namp = pw->pw_name;
    record.sp_pwdp = pw->pw_passwd;
    record.sp_lstchg = today != 0 ? today : -1;
    record.sp_min = 0;
    record.sp_max = 10000;
    record.sp_warn = -1;
    record.sp_inact = -1;
    record.sp_expire = -1;
    record.sp_flag = ULONG_MAX;
    return &record;
}
