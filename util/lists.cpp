// Member lists: null-terminated arrays of strings, as group member lists are
// kept. A changed list is always a new array, so callers holding the old one
// (often a record owned by a database) are never surprised.
#include <cstring>

#include "tarvik/util.h"
#include "util/check.hpp"

namespace {

size_t length_of(char *const *list) {
    size_t n = 0;
    while (list[n] != nullptr) ++n;
    return n;
}

// Takes the count of members and adds the slot for the terminator, which the caller must still
// write.
char **new_list(size_t entries) {
    return static_cast<char **>(xmalloc((entries + 1) * sizeof(char *)));
}

}  // namespace

extern "C" bool is_on_list(char *const *list, const char *member) {
    TARVIK_CHECK(NULL != list);
    TARVIK_CHECK(NULL != member);
    for (; *list != nullptr; ++list) {
        if (std::strcmp(*list, member) == 0) return true;
    }
    return false;
}

extern "C" char **add_list(char **list, const char *member) {
    TARVIK_CHECK(NULL != list);
    TARVIK_CHECK(NULL != member);
    if (is_on_list(list, member)) return list;
    size_t n = length_of(list);
    char **grown = new_list(n + 1);
    // Only pointers are copied, so both arrays share the old strings and just the added member is
    // a fresh copy; freeing the strings through one array leaves the other dangling.
    std::memcpy(grown, list, n * sizeof(char *));
    grown[n] = xstrdup(member);
    grown[n + 1] = nullptr;
    return grown;
}

extern "C" char **del_list(char **list, const char *member) {
    TARVIK_CHECK(NULL != list);
    TARVIK_CHECK(NULL != member);
    size_t kept = 0;
    // Counts the survivors first, which sizes the new array and shows whether anything matched.
    // Every duplicate goes: a,b,a without a keeps 1.
    for (char **entry = list; *entry != nullptr; ++entry) kept += std::strcmp(*entry, member) != 0;
    if (kept == length_of(list)) return list;
    char **shrunk = new_list(kept);
    size_t i = 0;
    for (char **entry = list; *entry != nullptr; ++entry) {
        if (std::strcmp(*entry, member) != 0) shrunk[i++] = *entry;
    }
    shrunk[i] = nullptr;
    return shrunk;
}

// Unlike add_list and del_list, copies the strings too, so the result shares nothing with the
// original.
extern "C" char **dup_list(char *const *list) {
    TARVIK_CHECK(NULL != list);
    size_t n = length_of(list);
    char **copy = new_list(n);
    for (size_t i = 0; i < n; ++i) copy[i] = xstrdup(list[i]);
    copy[n] = nullptr;
    return copy;
}

// The members all point into one copied buffer that starts at list[0], so they can't be freed one
// by one. Empty pieces stay: "a,,b" has two commas and gives three members, the middle one empty.
extern "C" char **comma_to_list(const char *comma) {
    TARVIK_CHECK(NULL != comma);
    char *members = xstrdup(comma);
    size_t pieces = 1;
    for (const char *c = members; *c != '\0'; ++c) pieces += *c == ',';
    char **list = new_list(pieces);
    // Without this case, empty text would give one empty member instead of an empty list.
    if (*members == '\0') {
        xfree(members);
        list[0] = nullptr;
        return list;
    }
    size_t i = 0;
    for (char *piece = members;; ++piece) {
        list[i++] = piece;
        piece = std::strchr(piece, ',');
        if (piece == nullptr) break;
        *piece = '\0';
    }
    list[i] = nullptr;
    return list;
}
