/*
 * Cuts account lines into fields and numbers, checks and writes the values going back, and manages
 * heap copies of texts and lists. Reading starts with split, and split_list then cuts one of its
 * fields further, in the same text. Before writing, callers need the storable checks, since
 * put_list escapes nothing. FieldBuffer owns the texts it points to, whereas copied texts and
 * lists belong to the caller.
 */
#include "hostdb/records.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tarvik/hostdb.h"

namespace tarvik::hostdb {

bool copy_text(char **to, const char *from) {
    *to = nullptr;
    if (from == nullptr) return true;
    *to = strdup(from);
    return *to != nullptr;
}

char **copy_list(char *const *list, bool *ok) {
    *ok = true;
    if (list == nullptr) return nullptr;
    std::size_t count = 0;
    while (list[count] != nullptr) ++count;
    // The zeroed extra slot ends the list, and zeroed slots let free_list stop correctly in a
    // half-filled copy.
    auto **copy = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
    if (copy == nullptr) {
        *ok = false;
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!copy_text(&copy[i], list[i])) {
            free_list(copy);
            *ok = false;
            return nullptr;
        }
    }
    return copy;
}

void free_list(char **list) {
    if (list == nullptr) return;
    for (char **item = list; *item != nullptr; ++item) std::free(*item);
    std::free(list);
}

bool FieldBuffer::split(const char *line, std::size_t count) {
    try {
        text_.assign(line);
        fields_.clear();
        char *position = text_.data();
        fields_.push_back(position);
        // Empty fields count: "a::b" gives three, and an empty line gives one.
        while ((position = std::strchr(position, ':')) != nullptr) {
            *position++ = '\0';
            fields_.push_back(position);
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    // A wrong count leaves errno alone; only exhausted memory sets it.
    return fields_.size() == count;
}

bool FieldBuffer::split_list(std::size_t index, std::vector<char *> &list) {
    try {
        list.clear();
        // Needs an index within the last split. The commas are overwritten, so a second call on
        // the same field would find only its first piece.
        char *position = fields_[index];
        while (position != nullptr) {
            char *comma = std::strchr(position, ',');
            if (comma != nullptr) *comma++ = '\0';
            if (*position != '\0') list.push_back(position);
            position = comma;
        }
        list.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

bool parse_id(const char *text, id_t *id) {
    if (*text == '\0') return false;
    std::uint64_t value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<unsigned>(*c - '0');
        // Testing after each digit keeps the 64-bit value from wrapping. With 32-bit IDs,
        // 4294967294 passes and 4294967295 does not.
        if (value >= static_cast<id_t>(-1)) return false;
    }
    *id = static_cast<id_t>(value);
    return true;
}

bool storable(std::initializer_list<const char *> texts) {
    for (const char *text : texts) {
        // A null text is refused too, as valid_field returns -1 for it.
        if (valid_field(text, ":\n") == -1) return false;
    }
    return true;
}

bool storable_name(const char *name) {
    return name != nullptr && *name != '\0' && valid_field(name, ":\n") == 0;
}

bool storable_list(char *const *list) {
    if (list == nullptr) return true;
    for (char *const *item = list; *item != nullptr; ++item) {
        if (valid_field(*item, ":,\n") == -1) return false;
    }
    return true;
}

void rewind_or_open(std::FILE *&stream, const char *path) {
    if (stream != nullptr) {
        // Also clears the end-of-file and error flags.
        std::rewind(stream);
        return;
    }
    stream = std::fopen(path, "re");
}

void close_stream(std::FILE *&stream) {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
}

int put_list(char *const *list, std::FILE *stream) {
    if (list == nullptr) return 0;
    for (char *const *item = list; *item != nullptr; ++item) {
        // The comma precedes every item but the first, so a and b become "a,b".
        if (item != list && std::fputc(',', stream) == EOF) return -1;
        if (std::fputs(*item, stream) == EOF) return -1;
    }
    return 0;
}

}  // namespace tarvik::hostdb
