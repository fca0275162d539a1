#pragma once

// The lifecycle every database offers under its own prefix (sub_uid_,
// sub_gid_, spw_, pw_, gr_, sgr_): each forwards to the engine on the
// database's handle and returns the engine's result unchanged. Written once
// so that the databases cannot drift apart.

#include "tarvik/commonio.h"

#define TARVIK_DEFINE_DB_LIFECYCLE(prefix, db)            \
    extern "C" int prefix##_setdbname(const char *name) { \
        return commonio_setname(&db, name);               \
    }                                                     \
    extern "C" int prefix##_lock(void) {                  \
        return commonio_lock(&db);                        \
    }                                                     \
    extern "C" int prefix##_open(int mode) {              \
        return commonio_open(&db, mode);                  \
    }                                                     \
    extern "C" int prefix##_close(void) {                 \
        return commonio_close(&db);                       \
    }                                                     \
    extern "C" int prefix##_unlock(void) {                \
        return commonio_unlock(&db);                      \
    }
