// Line reading with backslash continuation, and plain line writing.

#include <cstdio>
#include <cstring>

#include "tarvik/shadow.h"

// A line ending in a backslash directly before its newline continues on the
// next line; both characters are dropped. The text is cut when the buffer
// is full.
extern "C" char *fgetsx(char *buffer, int size, FILE *stream) {
    // One byte holds only the terminator: fgets would report success for
    // reading nothing, and a caller's reading loop would never end.
    if (size < 2) return nullptr;
    char *position = buffer;
    int room = size;
    // A line holding only a backslash and its newline leaves nothing in the
    // buffer, yet it was read: the result is then the empty text, not null.
    bool read_any = false;
    while (room > 0) {
        if (std::fgets(position, room, stream) == nullptr) {
            if (!read_any) return nullptr;
            break;
        }
        read_any = true;
        char *backslash = std::strrchr(position, '\\');
        if (backslash == nullptr || backslash[1] != '\n') break;
        room -= static_cast<int>(backslash - position);
        if (room > 0) {
            *backslash = '\0';
            position = backslash;
        }
    }
    return buffer;
}

extern "C" int fputsx(const char *text, FILE *stream) {
    for (const char *c = text; *c != '\0'; ++c) {
        if (std::putc(*c, stream) == EOF) return -1;
    }
    return 0;
}
