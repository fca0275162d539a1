// Android passwd adjustment. Each deliverable compiles this file with its own
// values (compile definitions below), so the same code serves all of them.
#include <unistd.h>

#include "platform/accounts.h"
#include "tarvik/identity.h"
#include "tarvik/paths.h"

// Paths as seen on the device; they are stored in records as they stand.
#ifndef TARVIK_PWD_LOGIN_SHELL
#define TARVIK_PWD_LOGIN_SHELL "/system/bin/login"
#endif
#ifndef TARVIK_PWD_FALLBACK_SHELL
#define TARVIK_PWD_FALLBACK_SHELL "/system/bin/bash"
#endif
#ifndef TARVIK_PWD_HOME
#define TARVIK_PWD_HOME "/data/local"
#endif

namespace {
// The record's fields are non-const by the platform's declaration, but
// nobody writes through them; the texts stay constant.
char *text(const char *value) {
    return const_cast<char *>(value);
}
}  // namespace

extern "C" void android_setup_pwd(struct passwd *pw) {
    // The executable test looks at the file under the build's root; the
    // record names the path the device sees.
    bool login_usable = access(TARVIK_ROOT TARVIK_PWD_LOGIN_SHELL, X_OK) == 0;
    pw->pw_shell = text(login_usable ? TARVIK_PWD_LOGIN_SHELL : TARVIK_PWD_FALLBACK_SHELL);
    pw->pw_dir = text(TARVIK_PWD_HOME);
    pw->pw_passwd = text("*");
    pw->pw_gecos = text("");
}

extern "C" struct passwd *android_polyfill_getpwnam(const char *name) {
    struct passwd *pw = tarvik_getpwnam(name);
    if (pw != nullptr) android_setup_pwd(pw);
    return pw;
}

extern "C" int android_polyfill_getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                                           struct passwd **result) {
    int status = tarvik_getpwuid_r(uid, pw, buffer, size, result);
    // Also for an unknown user: the adjustment writes only pointer fields.
    if (status == 0) android_setup_pwd(pw);
    return status;
}

extern "C" int android_polyfill_getpwnam_r(const char *name, struct passwd *pw, char *buffer,
                                           size_t size, struct passwd **result) {
    int status = tarvik_getpwnam_r(name, pw, buffer, size, result);
    if (status == 0) android_setup_pwd(pw);
    return status;
}
