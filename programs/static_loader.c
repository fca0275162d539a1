/* The dynamic loader as a statically linked program has it: none. Linked
 * only into static programs, which route the loader calls here (the linker's
 * --wrap), so that a subid module named in the switch file fails to load
 * with a reason, and the local files are used, instead of a C library's
 * half-working static dlopen pulling in a second copy of itself. */
#include <stddef.h>

void *__wrap_dlopen(const char *file, int mode);
void *__wrap_dlsym(void *handle, const char *name);
int __wrap_dlclose(void *handle);
char *__wrap_dlerror(void);

static const char *pending_error;

void *__wrap_dlopen(const char *file, int mode) {
    (void)file;
    (void)mode;
    pending_error = "this program is statically linked and cannot load libraries";
    return NULL;
}

void *__wrap_dlsym(void *handle, const char *name) {
    (void)handle;
    (void)name;
    pending_error = "no library is loaded";
    return NULL;
}

int __wrap_dlclose(void *handle) {
    (void)handle;
    pending_error = "no library is loaded";
    return -1;
}

/* Like the real one: the last error once, then null. */
char *__wrap_dlerror(void) {
    const char *error = pending_error;
    pending_error = NULL;
    return (char *)error;
}
