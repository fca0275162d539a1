/* Account identity services. */
#ifndef TARVIK_IDENTITY_H
#define TARVIK_IDENTITY_H

#include <pwd.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Android passwd adjustment. The platform's records describe Android's
 * fixed and application IDs, not login accounts, so every record this
 * system obtains gets the deliverable's password, gecos, home and shell.
 * The adjustment only stores pointers to constant texts. */
void android_setup_pwd(struct passwd *pw);
/* The platform's getpwnam, adjusted; static storage, null when unknown. */
struct passwd *android_polyfill_getpwnam(const char *name);
/* The platform's reentrant lookups, adjusted when they return 0. */
int android_polyfill_getpwuid_r(uid_t uid, struct passwd *pw, char *buffer, size_t size,
                                struct passwd **result);
int android_polyfill_getpwnam_r(const char *name, struct passwd *pw, char *buffer, size_t size,
                                struct passwd **result);

#ifdef __cplusplus
}
#endif

#endif
