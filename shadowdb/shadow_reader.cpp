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

}  // namespace

extern "C" void setspent(void) {
    tarvik::hostdb::rewind_or_open(shadow_stream, TARVIK_PATH_SHADOW);
}

extern "C" void endspent(void) {
    tarvik::hostdb::close_stream(shadow_stream);
}

// A line longer than the buffer is read in pieces, each parsed as a line of
// its own; a piece that is not a record ends the reading like end of file.
extern "C" spwd *fgetspent(FILE *stream) {
    if (stream == nullptr) return nullptr;
    char line[tarvik::shadowdb::kShadowLineSize];
    if (std::fgets(line, sizeof line, stream) == nullptr) return nullptr;
    line[std::strcspn(line, "\n")] = '\0';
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
