// The environment of the session being started, kept apart from the
// inherited one, and the filter that keeps dangerous inherited variables
// away from programs that run with privileges.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tarvik/common.h"
#include "tarvik/session.h"
#include "tarvik/util.h"
#include "util/check.hpp"

extern "C" {
char **newenvp = nullptr;
size_t newenvc = 0;
}

namespace {

// The table grows in steps, so that a login with many variables does not
// reallocate on every one.
constexpr size_t kSlotStep = 16;
// The longest word a user may type, and the room for a name made of it.
constexpr size_t kWordSize = 1024;

// Variables that change how the session's shell or its programs find code
// and files; a user at the login prompt must not choose them, and a
// privileged program must not inherit them.
constexpr std::array<std::string_view, 13> kForbidden = {
    "_RLD_=",   "BASH_ENV=", "ENV=",     "HOME=", "IFS=",   "KRB_CONF=",   "LD_",
    "LIBPATH=", "MAIL=",     "NLSPATH=", "PATH=", "SHELL=", "SHLIB_PATH=",
};
// Locale variables name message catalogues; with a "/" they could point at
// a catalogue of the user's own, whose format strings a privileged program
// would then print.
constexpr std::array<std::string_view, 3> kNoSlash = {"LANG=", "LANGUAGE=", "LC_"};

template <size_t N>
bool has_prefix_from(const std::array<std::string_view, N> &prefixes, std::string_view text) {
    for (std::string_view prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

bool is_forbidden(const char *variable) {
    return has_prefix_from(kForbidden, variable);
}

bool is_unsafe_locale(const char *variable) {
    return has_prefix_from(kNoSlash, variable) && std::strchr(variable, '/') != nullptr;
}

char *make_entry(const char *name, const char *value) {
    if (value == nullptr) return xstrdup(name);
    const size_t length = std::strlen(name) + std::strlen(value) + 1;
    char *entry = static_cast<char *>(xmalloc(length + 1));
    const int written = std::snprintf(entry, length + 1, "%s=%s", name, value);
    TARVIK_CHECK(written >= 0 && static_cast<size_t>(written) == length);
    return entry;
}

// The slot of the variable that `entry` (name_length characters of name,
// then "=") would replace, or newenvc.
size_t slot_of(const char *entry, size_t name_length) {
    for (size_t i = 0; i < newenvc; ++i) {
        const char *existing = newenvp[i];
        if (std::strncmp(existing, entry, name_length) == 0 &&
            (existing[name_length] == '=' || existing[name_length] == '\0'))
            return i;
    }
    return newenvc;
}

// Appends entry, growing the table when its last free slot is taken. On
// failure the entry is freed and the table left as it was.
void append(char *entry) {
    newenvp[newenvc++] = entry;
    if (newenvc % kSlotStep != 0) return;

    // Compared before the resize: afterwards the old address is stale.
    const bool installed = environ == newenvp;
    void *grown = std::realloc(newenvp, (newenvc + kSlotStep) * sizeof(char *));
    if (grown == nullptr) {
        std::fputs(tarvik_gettext("Environment overflow\n"), tarvik_logfd);
        --newenvc;
        std::free(entry);
        return;
    }
    if (installed) environ = static_cast<char **>(grown);
    newenvp = static_cast<char **>(grown);
}

// Removes from environ, in place, every entry that `unwanted` picks. The
// strings belong to whoever set up the environment and are not freed.
template <typename Predicate>
void drop_from_environ(Predicate unwanted) {
    if (environ == nullptr) return;
    char **slot = environ;
    while (*slot != nullptr) {
        if (!unwanted(*slot)) {
            ++slot;
            continue;
        }
        for (char **move = slot; *move != nullptr; ++move) move[0] = move[1];
    }
}

}  // namespace

extern "C" void initenv(void) {
    newenvp = static_cast<char **>(xmalloc(kSlotStep * sizeof(char *)));
    newenvp[0] = nullptr;
}

extern "C" void addenv(const char *name, const char *value) {
    char *entry = make_entry(name, value);
    const char *equals = std::strchr(entry, '=');
    if (equals == nullptr) {
        // A bare word names no variable.
        std::free(entry);
        return;
    }
    const size_t slot = slot_of(entry, static_cast<size_t>(equals - entry));
    if (slot < newenvc) {
        std::free(newenvp[slot]);
        newenvp[slot] = entry;
        return;
    }
    append(entry);
    newenvp[newenvc] = nullptr;
}

extern "C" void set_env(int argc, char *const *argv) {
    int numbered = 1;
    for (int i = 0; i < argc; ++i) {
        const char *word = argv[i];
        if (std::strlen(word) >= kWordSize) continue;

        char name[kWordSize];
        if (const char *equals = std::strchr(word, '=')) {
            if (!is_forbidden(word)) {
                addenv(word, nullptr);
                continue;
            }
            const size_t length = static_cast<size_t>(equals - word);
            std::memcpy(name, word, length);
            name[length] = '\0';
            std::printf(tarvik_gettext("You may not change $%s\n"), name);
            continue;
        }
        const int written = std::snprintf(name, sizeof name, "L%d", numbered);
        TARVIK_CHECK(written >= 0 && static_cast<size_t>(written) < sizeof name);
        ++numbered;
        addenv(name, word);
    }
}

extern "C" void sanitize_env(void) {
    drop_from_environ(is_forbidden);
    drop_from_environ(is_unsafe_locale);
}
