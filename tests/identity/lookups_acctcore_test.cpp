// libacctcore's own copies of the lookups adjust records with its values.
#include <memory>

#include <gtest/gtest.h>

#include "tarvik/identity.h"
#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;

TEST(AcctcoreLookupsTest, CopiesCarryTheLibrarysOwnHome) {
    TARVIK_REQUIRE_SANDBOX();
    reset_sandbox();
    write_file(TARVIK_PATH_PASSWD, "alice:x:5000:5000:Alice:/home/alice:/bin/sh\n");
    passwd *alice = xandroid_polyfill_getpwnam("alice");
    ASSERT_NE(alice, nullptr);
    // The passwd line says /home/alice and /bin/sh, but neither may reach the caller: this library
    // puts in the home and shell of its own package, unlike the /data/local copies that
    // lookups_test.cpp expects.
    EXPECT_STREQ(alice->pw_dir, "/data/data/com.velmar/files/home");
    EXPECT_STREQ(alice->pw_shell, "/data/data/com.velmar/files/usr/bin/bash");
    pw_free(alice);
}

}  // namespace
