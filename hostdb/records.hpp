#pragma once

// Helpers shared by the record types of the account files: splitting a line
// in place, strict ID numbers, heap copies of texts and member lists, and
// wiping secrets before they are freed.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "util/wipe.hpp"

namespace tarvik::hostdb {

using tarvik::wipe_text;

// strdup that maps null to null; false only when memory is exhausted.
bool copy_text(char **to, const char *from);

// Null-terminated array of heap texts; null for a null list, and null with
// *ok false when memory is exhausted (nothing is left allocated then).
char **copy_list(char *const *list, bool *ok);
void free_list(char **list);

// One parsed line: its text with the separators replaced by end-of-text
// bytes, and the fields and member lists pointing into it. The next split
// overwrites it, like the static storage of the traditional parsers.
class FieldBuffer {
  public:
    // Splits the line at each ':'; false unless there are exactly `count`
    // fields, or when memory is exhausted.
    bool split(const char *line, std::size_t count);
    char *field(std::size_t index) const { return fields_[index]; }
    // Splits field `index` at each ',' into the null-terminated array
    // `list` (empty items are skipped); false when memory is exhausted.
    bool split_list(std::size_t index, std::vector<char *> &list);

  private:
    std::string text_;
    std::vector<char *> fields_;
};

// A user or group ID written in decimal digits only, below the reserved
// value (uid_t)-1 that the system calls read as "no change".
bool parse_id(const char *text, id_t *id);

// True when every text may be stored as a field (no ':' and no newline or
// other control character); lists also must not hold a ','.
bool storable(std::initializer_list<const char *> texts);
bool storable_list(char *const *list);
// A record's key: storable and not empty.
bool storable_name(const char *name);
// An ID that parse_id reads back.
inline bool storable_id(id_t id) {
    return id != static_cast<id_t>(-1);
}

// The stream of a sequential reader: rewound when it is open, otherwise
// opened for reading (close-on-exec: the files hold secrets, and the
// programs start others). It stays null when the file cannot be opened.
void rewind_or_open(std::FILE *&stream, const char *path);
void close_stream(std::FILE *&stream);

// Writes the list joined by ','; 0, or -1 when a write fails.
int put_list(char *const *list, std::FILE *stream);

}  // namespace tarvik::hostdb
