/*
 * Supplies the record callbacks through which commonio handles "name:value" lines, and helpers
 * that build a database on them and list its names. A parsed record lives in static storage, so it
 * must be duplicated to outlast the next parse; duplicates own their strings and are released by
 * the matching free callback.
 */
#include "tests/engine/test_db.hpp"

#include <cstdlib>
#include <cstring>

namespace {

void *kv_dup(const void *record) {
    auto *from = static_cast<const kv_record *>(record);
    auto *copy = static_cast<kv_record *>(std::malloc(sizeof(kv_record)));
    if (copy == nullptr) return nullptr;
    copy->name = strdup(from->name);
    copy->value = strdup(from->value);
    return copy;
}

void kv_free(void *record) {
    auto *r = static_cast<kv_record *>(record);
    std::free(r->name);
    std::free(r->value);
    std::free(r);
}

const char *kv_getname(const void *record) {
    return static_cast<const kv_record *>(record)->name;
}

void *kv_parse(const char *line) {
    static std::string name, value;
    static kv_record parsed;
    const char *colon = std::strchr(line, ':');
    // A line without a colon or with an empty name is rejected. Only the first colon splits:
    // "a:b:c" gives name "a" and value "b:c", and "a:" an empty value.
    if (colon == nullptr || colon == line) return nullptr;
    name.assign(line, colon);
    value.assign(colon + 1);
    parsed = {name.data(), value.data()};
    return &parsed;
}

// Written in a normalised form that differs from what was read ("=" after
// the colon), so tests can tell a rewritten record from a copied line.
int kv_put(const void *record, FILE *stream) {
    auto *r = static_cast<const kv_record *>(record);
    return fprintf(stream, "%s:=%s\n", r->name, r->value) < 0 ? -1 : 0;
}

}  // namespace

const commonio_ops kv_ops = {kv_dup, kv_free, kv_getname, kv_parse, kv_put,
                             fgets,  fputs,   nullptr,    nullptr};

commonio_db make_kv_db(const std::string &path, uint32_t mode, uint32_t uid, uint32_t gid) {
    // Zeroed first, so that fields not set below start out null or false.
    commonio_db db = {};
    db.ops = &kv_ops;
    db.default_mode = mode;
    db.default_uid = uid;
    db.default_gid = gid;
    commonio_setname(&db, path.c_str());
    return db;
}

std::string iterate_names(commonio_db &db) {
    std::string names;
    // Starts from the first record wherever an earlier iteration stopped, and moves the handle's
    // own cursor.
    commonio_rewind(&db);
    while (auto *r = static_cast<const kv_record *>(commonio_next(&db))) {
        if (!names.empty()) names += ",";
        names += r->name;
    }
    return names;
}
