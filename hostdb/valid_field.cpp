// The check made before a text goes into a colon-separated account file.

#include <cstring>

#include "tarvik/hostdb.h"

extern "C" int valid_field(const char *field, const char *illegal) {
    if (field == nullptr) return -1;
    for (const char *c = field; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        // A separator would split the record; control characters (newline
        // among them) would break or disguise the line. Bytes from 0x80 up
        // are allowed so that names and comments may be UTF-8.
        if (illegal != nullptr && std::strchr(illegal, *c) != nullptr) return -1;
        if (byte < 0x20 || byte == 0x7f) return -1;
    }
    return 0;
}
