/* Stand-in for the device's useradd, chage and passwd, in a root that has
 * no shell and no C library besides what is linked in: one static program
 * installed under the three names and acting by the name it was run as.
 *
 * Every run appends to LOG one line of its arguments, each in brackets so
 * that an argument holding blanks stays visibly one, then the sorted
 * environment (an emulator may hand the variables over in another order).
 * useradd also adds the account's passwd line, which is all that newacct
 * looks up afterwards; passwd reads the password line that newacct leaves
 * on standard input and records it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The root holds nothing but /system/bin and /system/etc. */
#define LOG "/system/etc/standins.log"
#define PASSWD "/system/etc/passwd"
/* The one account the tests create gets this UID. */
#define NEW_UID 5001

extern char **environ;

static int by_text(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static void record_environment(FILE *log) {
    size_t count = 0;
    while (environ[count] != NULL) count++;
    char **sorted = malloc((count + 1) * sizeof *sorted);
    if (sorted == NULL) exit(125);
    memcpy(sorted, environ, count * sizeof *sorted);
    qsort(sorted, count, sizeof *sorted, by_text);
    for (size_t i = 0; i < count; i++) fprintf(log, "  env [%s]\n", sorted[i]);
    free(sorted);
}

/* One byte at a time, as a terminal hands it over: nothing past the line
 * is taken from whoever reads next. */
static void record_stdin_line(FILE *log) {
    char line[256];
    size_t length = 0;
    char c;
    while (length + 1 < sizeof line && read(0, &c, 1) == 1 && c != '\n') line[length++] = c;
    line[length] = '\0';
    fprintf(log, "  stdin [%s]\n", line);
}

/* useradd -g GID -d HOME -s SHELL -c COMMENT -m -k SKEL LOGIN */
static int add_account(int argc, char **argv) {
    const char *gid = "", *home = "", *shell = "", *comment = "";
    for (int i = 1; i + 1 < argc; i++) {
        const char **field = strcmp(argv[i], "-g") == 0   ? &gid
                             : strcmp(argv[i], "-d") == 0 ? &home
                             : strcmp(argv[i], "-s") == 0 ? &shell
                             : strcmp(argv[i], "-c") == 0 ? &comment
                                                          : NULL;
        if (field != NULL) *field = argv[++i];
    }
    FILE *passwd = fopen(PASSWD, "a");
    if (passwd == NULL) return 10;
    fprintf(passwd, "%s:x:%d:%s:%s:%s:%s\n", argv[argc - 1], NEW_UID, gid, comment, home, shell);
    return fclose(passwd) == 0 ? 0 : 10;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *slash = strrchr(argv[0], '/');
    const char *name = slash != NULL ? slash + 1 : argv[0];

    FILE *log = fopen(LOG, "a");
    if (log == NULL) return 125;
    fputs(name, log);
    for (int i = 1; i < argc; i++) fprintf(log, " [%s]", argv[i]);
    fputc('\n', log);
    record_environment(log);
    if (strcmp(name, "passwd") == 0) record_stdin_line(log);
    if (fclose(log) != 0) return 125;

    return strcmp(name, "useradd") == 0 ? add_account(argc, argv) : 0;
}
