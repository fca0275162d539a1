/* Answers account questions read from standard input, one answer line per
 * question, so that two account layers asked the same questions in the
 * same root can be compared line by line.
 *
 * Built twice from this file: against the device's own C library, whose
 * lookups are the reference, and with TARVIK_LAYER against our account
 * layer, whose tarvik_ lookups must answer the same (see
 * scripts/device-accounts-test.sh).
 *
 * Questions, one a line:
 *   u ID / g ID        the user / group with that ID
 *   r FIRST LAST       both, for every ID from FIRST to LAST
 *   U NAME / G NAME    the user / group of that name (the rest of the line,
 *                      blanks included)
 *   f                  the fixed table, one "fixed ID NAME" line per entry
 * Answers: the question, a tab, then "none" or the record, its fields
 * separated by colons: name:uid:gid:dir:shell for users and name:gid:members
 * for groups, members separated by commas. */
#include <grp.h>
#include <inttypes.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#ifdef TARVIK_LAYER
#include "platform/accounts.h"
#define user_by_id tarvik_getpwuid
#define user_by_name tarvik_getpwnam
#define group_by_id tarvik_getgrgid
#define group_by_name tarvik_getgrnam
/* Our table is a C++ array; fixed_table.cpp prints it. */
void list_fixed_ids(void);
#else
#define user_by_id getpwuid
#define user_by_name getpwnam
#define group_by_id getgrgid
#define group_by_name getgrnam

/* The device's table is not exported, but enumeration hands it out first,
 * before the OEM IDs, which start at 2900: no fixed ID is an OEM one. The
 * headers offer enumeration from API level 26 only; the static library
 * holds it whatever level the probe is compiled for. */
void setpwent(void);
struct passwd *getpwent(void);
void endpwent(void);

static void list_fixed_ids(void) {
    struct passwd *pw;
    setpwent();
    while ((pw = getpwent()) != NULL && pw->pw_uid != 2900)
        printf("fixed %u %s\n", (unsigned)pw->pw_uid, pw->pw_name);
    endpwent();
}
#endif

static void print_user(const struct passwd *pw) {
    if (pw == NULL)
        puts("none");
    else
        printf("%s:%u:%u:%s:%s\n", pw->pw_name, (unsigned)pw->pw_uid, (unsigned)pw->pw_gid,
               pw->pw_dir, pw->pw_shell);
}

static void print_group(const struct group *gr) {
    if (gr == NULL) {
        puts("none");
        return;
    }
    printf("%s:%u:", gr->gr_name, (unsigned)gr->gr_gid);
    for (char **member = gr->gr_mem; member != NULL && *member != NULL; member++)
        printf("%s%s", member == gr->gr_mem ? "" : ",", *member);
    putchar('\n');
}

static void ask_id(char kind, uint32_t id) {
    printf("%c %" PRIu32 "\t", kind, id);
    if (kind == 'u')
        print_user(user_by_id(id));
    else
        print_group(group_by_id(id));
}

static int parse_id(const char *text, uint32_t *id) {
    char *end;
    unsigned long long value = strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value > UINT32_MAX) return 0;
    *id = (uint32_t)value;
    return 1;
}

int main(void) {
    static char line[4096];
    unsigned long number = 0;
    while (fgets(line, sizeof line, stdin) != NULL) {
        number++;
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        char kind = line[0];
        const char *argument = length >= 2 ? line + 2 : "";
        uint32_t first, last;
        char first_text[32], last_text[32];
        switch (kind) {
            case 'f':
                list_fixed_ids();
                continue;
            case 'u':
            case 'g':
                if (!parse_id(argument, &first)) break;
                ask_id(kind, first);
                continue;
            case 'r':
                if (sscanf(argument, "%31s %31s", first_text, last_text) != 2 ||
                    !parse_id(first_text, &first) || !parse_id(last_text, &last) || first > last)
                    break;
                for (uint64_t id = first; id <= last; id++) {
                    ask_id('u', (uint32_t)id);
                    ask_id('g', (uint32_t)id);
                }
                continue;
            case 'U':
                printf("U %s\t", argument);
                print_user(user_by_name(argument));
                continue;
            case 'G':
                printf("G %s\t", argument);
                print_group(group_by_name(argument));
                continue;
        }
        fprintf(stderr, "account_probe: line %lu: not a question: %s\n", number, line);
        return 2;
    }
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
