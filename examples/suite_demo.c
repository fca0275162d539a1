/* What an account tool outside this project does with the installed
 * libraries when it prepares a new account: its UID, its subordinate UIDs,
 * an expiry date, a password hash, and its home from the skeleton. Each
 * step is printed as the call and its result.
 *
 *   suite_demo [--prefix DIR] NAME
 *
 * The account files, the settings and the skeleton are the system's (the
 * fixed paths of tarvik/paths.h), or those below DIR; the home is made as
 * /data/home/NAME there, whose parent must exist. Nothing is written to
 * the account files. Run as root, the home is handed to the new UID;
 * otherwise it stays the caller's, since only root may give files away. */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tarvik/hostdb.h>
#include <tarvik/misc.h>
#include <tarvik/paths.h>
#include <tarvik/subid.h>

const char *Prog = "suite_demo";
FILE *tarvik_logfd;

static const char *yes_no(bool value) {
    return value ? "true" : "false";
}

static int fail(const char *what) {
    fprintf(stderr, "%s: %s failed\n", Prog, what);
    return 1;
}

static int new_uid(uid_t *uid) {
    if (pw_open(O_RDONLY) == 0) return fail("pw_open");
    int status = find_new_uid(false, uid, NULL);
    printf("find_new_uid(false, &uid, NULL) -> %d, uid = %lu\n", status, (unsigned long)*uid);
    pw_close();
    return status;
}

static int new_sub_uids(void) {
    if (sub_uid_open(O_RDONLY) == 0) return fail("sub_uid_open");
    uid_t start = 0;
    unsigned long count = 0;
    int status = find_new_sub_uids(&start, &count);
    printf("find_new_sub_uids(&start, &count) -> %d, start = %lu, count = %lu\n", status,
           (unsigned long)start, count);
    sub_uid_close();
    return status;
}

static void dates(void) {
    const char *when = "2024-06-17 10:30 utc";
    printf("get_date(\"%s\", NULL) -> %lld\n", when, (long long)get_date(when, NULL));
    const char *expiry = "2024-06-17";
    printf("strtoday(\"%s\") -> %ld\n", expiry, strtoday(expiry));
}

/* A hash made with a new salt must accept its password and nothing else. */
static int password(const char *name) {
    const char *salt = crypt_make_salt(NULL, NULL);
    printf("crypt_make_salt(NULL, NULL) -> \"%s\"\n", salt);
    const char *clear = "correct horse";
    const char *hash = pw_encrypt(clear, salt);
    if (hash == NULL) return fail("pw_encrypt");
    printf("pw_encrypt(\"%s\", salt) -> \"%s\"\n", clear, hash);
    struct passwd pw = {0};
    pw.pw_name = (char *)name;
    pw.pw_passwd = xstrdup(hash);
    bool right = valid(clear, &pw);
    bool wrong = valid("wrong horse", &pw);
    printf("valid(\"%s\", &pw) -> %s\n", clear, yes_no(right));
    printf("valid(\"wrong horse\", &pw) -> %s\n", yes_no(wrong));
    xfree(pw.pw_passwd);
    return right && !wrong ? 0 : -1;
}

/* One line per entry: type and mode, owner, path below the home ("." for
 * the home itself) and a link's target; directories' entries in name
 * order. */
static void list_entry(const char *root, const char *relative) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s%s", root, relative);
    struct stat st;
    if (lstat(path, &st) != 0) return;
    char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : '-';
    printf("  %c%04o %lu:%lu %s", kind, (unsigned)(st.st_mode & 07777), (unsigned long)st.st_uid,
           (unsigned long)st.st_gid, *relative != '\0' ? relative + 1 : ".");
    char target[PATH_MAX];
    ssize_t length = S_ISLNK(st.st_mode) ? readlink(path, target, sizeof target - 1) : -1;
    if (length >= 0) printf(" -> %.*s", (int)length, target);
    printf("\n");
    if (!S_ISDIR(st.st_mode)) return;

    struct dirent **names;
    int n = scandir(path, &names, NULL, alphasort);
    for (int i = 0; i < n; i++) {
        const char *name = names[i]->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            char entry[PATH_MAX];
            snprintf(entry, sizeof entry, "%s/%s", relative, name);
            list_entry(root, entry);
        }
        free(names[i]);
    }
    if (n >= 0) free(names);
}

static int home(const char *root, const char *name, uid_t uid) {
    char skel[PATH_MAX], dir[PATH_MAX];
    snprintf(skel, sizeof skel, "%s/system/etc/skel", root);
    snprintf(dir, sizeof dir, "%s/data/home/%s", root, name);
    /* The new account's private group has the number of its user. */
    uid_t to_uid = uid;
    gid_t to_gid = (gid_t)uid;
    if (geteuid() != 0) {
        to_uid = (uid_t)-1;
        to_gid = (gid_t)-1;
        printf("(not root: the copy stays %lu's)\n", (unsigned long)geteuid());
    }
    int status = copy_tree(skel, dir, true, false, (uid_t)-1, to_uid, (gid_t)-1, to_gid);
    printf("copy_tree(\"%s\", \"%s\", true, false, -1, %ld, -1, %ld) -> %d\n", skel, dir,
           to_uid == (uid_t)-1 ? -1L : (long)to_uid, to_gid == (gid_t)-1 ? -1L : (long)to_gid,
           status);
    if (status == 0) list_entry(dir, "");
    return status;
}

int main(int argc, char **argv) {
    tarvik_logfd = stderr;
    const char *prefix = process_prefix_flag("-P", argc, argv);
    /* The name comes last; the prefix option, when given, before it. */
    const char *name = argc > 1 ? argv[argc - 1] : NULL;
    if (name == NULL || name[0] == '-' || strcmp(name, prefix) == 0 || argc > 4) {
        fprintf(stderr, "Usage: %s [--prefix DIR] NAME\n", Prog);
        return 2;
    }
    const char *root = *prefix != '\0' ? prefix : TARVIK_ROOT;

    printf("is_valid_user_name(\"%s\") -> %s\n", name, yes_no(is_valid_user_name(name)));
    uid_t uid = 0;
    if (new_uid(&uid) != 0 || new_sub_uids() != 0) return 1;
    dates();
    if (password(name) != 0 || home(root, name, uid) != 0) return 1;
    return 0;
}
