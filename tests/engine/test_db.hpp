#pragma once

#include <string>

#include "tarvik/commonio.h"

// A minimal record type for exercising the engine: "name:value" lines.
// Lines without a colon, or with an empty name, are not records.
struct kv_record {
    char *name;
    char *value;
};

extern const commonio_ops kv_ops;

// A fresh handle on `path` with the kv record type and the given defaults
// for a file created by write-back.
commonio_db make_kv_db(const std::string &path, uint32_t mode = 0644, uint32_t uid = 0,
                       uint32_t gid = 0);

// A record owned by the test; the engine copies it.
struct KvRecord {
    std::string name, value;
    kv_record view() { return {name.data(), value.data()}; }
};

// Names of the records an iteration from the start returns, joined by ",".
std::string iterate_names(commonio_db &db);
