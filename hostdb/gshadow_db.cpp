// The gshadow database: "name:password:admin,admin:member,member" lines,
// and the sequential reader of the gshadow file.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostdb/db_operations.hpp"
#include "hostdb/records.hpp"
#include "tarvik/hostdb.h"
#include "tarvik/paths.h"

// The platform's record where it has one, else ours (the device has none):
// both must have this layout, which callers compiled against either share.
static_assert(sizeof(sgrp) == 32);
static_assert(offsetof(sgrp, sg_namp) == 0);
static_assert(offsetof(sgrp, sg_passwd) == 8);
static_assert(offsetof(sgrp, sg_adm) == 16);
static_assert(offsetof(sgrp, sg_mem) == 24);

namespace {

using namespace tarvik::hostdb;

// Each parser owns its storage, so that reading the file sequentially does
// not overwrite a record obtained from sgetsgent, nor the reverse.
class GshadowParser {
  public:
    sgrp *parse(const char *line) {
        if (!buffer_.split(line, 4) || *buffer_.field(0) == '\0' ||
            !buffer_.split_list(2, admins_) || !buffer_.split_list(3, members_))
            return nullptr;
        record_ = sgrp{buffer_.field(0), buffer_.field(1), admins_.data(), members_.data()};
        return &record_;
    }

  private:
    FieldBuffer buffer_;
    std::vector<char *> admins_;
    std::vector<char *> members_;
    sgrp record_{};
};

GshadowParser exported_parser;
GshadowParser reader_parser;
FILE *reader_stream = nullptr;

void gshadow_free(sgrp *record);

sgrp *gshadow_dup(const sgrp *record) {
    auto *copy = static_cast<sgrp *>(std::calloc(1, sizeof(sgrp)));
    if (copy == nullptr) return nullptr;
    bool admins_ok = false;
    bool members_ok = false;
    copy->sg_adm = copy_list(record->sg_adm, &admins_ok);
    copy->sg_mem = copy_list(record->sg_mem, &members_ok);
    if (!admins_ok || !members_ok || !copy_text(&copy->sg_namp, record->sg_namp) ||
        !copy_text(&copy->sg_passwd, record->sg_passwd)) {
        gshadow_free(copy);
        return nullptr;
    }
    return copy;
}

void gshadow_free(sgrp *record) {
    if (record == nullptr) return;
    std::free(record->sg_namp);
    wipe_text(record->sg_passwd);
    std::free(record->sg_passwd);
    free_list(record->sg_adm);
    free_list(record->sg_mem);
    std::free(record);
}

void *gshadow_parse(const char *line) {
    return sgetsgent(line);
}

int gshadow_put(const void *data, FILE *stream) {
    const auto *sg = static_cast<const sgrp *>(data);
    // Only what the parser reads back may be written (see passwd_put).
    if (sg == nullptr || !storable_name(sg->sg_namp) || !storable({sg->sg_passwd}) ||
        !storable_list(sg->sg_adm) || !storable_list(sg->sg_mem))
        return -1;
    if (std::fprintf(stream, "%s:%s:", sg->sg_namp, sg->sg_passwd) < 0 ||
        put_list(sg->sg_adm, stream) != 0 || std::fputc(':', stream) == EOF ||
        put_list(sg->sg_mem, stream) != 0 || std::fputc('\n', stream) == EOF)
        return -1;
    return 0;
}

constexpr commonio_ops gshadow_ops =
    record_ops<sgrp, gshadow_dup, gshadow_free, &sgrp::sg_namp>(gshadow_parse, gshadow_put);

// Group passwords are secrets: the file is readable by its owner only.
constinit commonio_db gshadow_db = database_handle(TARVIK_PATH_GSHADOW, &gshadow_ops, 0400);

}  // namespace

TARVIK_DEFINE_DB_OPERATIONS(sgr, gshadow_db, sgrp)

extern "C" bool sgr_file_present(void) {
    return commonio_present(&gshadow_db);
}

extern "C" sgrp *sgetsgent(const char *line) {
    return exported_parser.parse(line);
}

extern "C" void setsgent(void) {
    rewind_or_open(reader_stream, TARVIK_PATH_GSHADOW);
}

extern "C" void endsgent(void) {
    close_stream(reader_stream);
}

// Unlike the shadow reader, a line that is not a record (a NIS line, a
// damaged line) is passed over: the records after it still count. A line
// holding a NUL byte is none: cut there, a part of it could pass for one.
extern "C" sgrp *getsgent(void) {
    if (reader_stream == nullptr) setsgent();
    if (reader_stream == nullptr) return nullptr;
    char *line = nullptr;
    std::size_t size = 0;
    sgrp *record = nullptr;
    ssize_t length = 0;
    while (record == nullptr && (length = getline(&line, &size, reader_stream)) >= 0) {
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        const bool has_nul = std::memchr(line, '\0', static_cast<std::size_t>(length)) != nullptr;
        if (!has_nul && line[0] != '+' && line[0] != '-') record = reader_parser.parse(line);
    }
    std::free(line);
    return record;
}

extern "C" sgrp *getsgnam(const char *name) {
    setsgent();
    sgrp *record = nullptr;
    while ((record = getsgent()) != nullptr && std::strcmp(record->sg_namp, name) != 0) {
    }
    endsgent();
    return record;
}
