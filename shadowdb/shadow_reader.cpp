// Sequential reading of the shadow file, one record per call, without a
// lock: for lookups. The locked, editable database is shadow_db.cpp.

#include <cstdio>
#include <cstring>

#include "hostdb/records.hpp"
#include "shadowdb/parse.hpp"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"

namespace {

FILE *shadow_stream = nullptr;

using LineBuffer = char[tarvik::shadowdb::kShadowLineSize];

enum class LineRead { kText, kNotARecord, kEnd };

// Reads one whole line, newline dropped. A line that does not fit the
// buffer or holds a NUL byte is consumed whole and is not a record: read in
// pieces or cut at the NUL, a part of it could pass for a record of its own.
// Counting the bytes read, rather than asking strlen, lets a line of exactly
// 1023 characters keep its newline instead of leaving it for the next read.
LineRead read_line(FILE *stream, LineBuffer &line) {
    std::size_t length = 0;
    bool read_any = false, fits = true, has_nul = false;
    int c;
    flockfile(stream);
    while ((c = getc_unlocked(stream)) != EOF && c != '\n') {
        read_any = true;
        has_nul |= c == '\0';
        if (length + 1 < sizeof line) {
            line[length++] = static_cast<char>(c);
        } else {
            fits = false;
        }
    }
    funlockfile(stream);
    if (c == EOF && (!read_any || std::ferror(stream))) return LineRead::kEnd;
    line[length] = '\0';
    return fits && !has_nul ? LineRead::kText : LineRead::kNotARecord;
}

}  // namespace

extern "C" void setspent(void) {
    tarvik::hostdb::rewind_or_open(shadow_stream, TARVIK_PATH_SHADOW);
}

extern "C" void endspent(void) {
    tarvik::hostdb::close_stream(shadow_stream);
}

// A line that is not a record reads like the end of the file; the next call
// goes on with the line after it.
extern "C" spwd *fgetspent(FILE *stream) {
    if (stream == nullptr) return nullptr;
    LineBuffer line;
    if (read_line(stream, line) != LineRead::kText) return nullptr;
    return tarvik::shadowdb::my_sgetspent(line);
}

extern "C" spwd *getspent(void) {
    if (shadow_stream == nullptr) setspent();
    return fgetspent(shadow_stream);
}

// Leaves the stream closed: a walk with getspent starts over afterwards.
extern "C" spwd *getspnam(const char *name) {
    setspent();
    spwd *record = nullptr;
    while ((record = getspent()) != nullptr && std::strcmp(record->sp_namp, name) != 0) {
    }
    endspent();
    return record;
}
