/* A program outside the project, in C, using the installed library. */
#include <stdio.h>
#include <stdlib.h>

#include <tarvik/misc.h>

const char *Prog = "outside";
FILE *tarvik_logfd;

int main(void) {
    /* Assigned here because C does not promise that stderr is a constant expression, as a global's
       initializer must be. */
    tarvik_logfd = stderr;
    char **list = comma_to_list("alice,bob");
    printf("%s %s\n", list[0], list[1]);
    /* Must go before the array that holds it; the second name gets no free of its own. */
    xfree(list[0]);
    xfree(list);
    printf("%d %d\n", is_valid_user_name("alice"), is_valid_user_name("Alice"));
    unsigned long min = 0, max = 0;
    bool has_min = false, has_max = false;
    int valid = getrange("100-200", &min, &has_min, &max, &has_max);
    printf("%d %lu %lu\n", valid, min, max);
    return 0;
}
