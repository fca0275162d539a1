// libacctcore's own hushed, in a program that links libacctcore alone: the
// home directory it looks in is the one of libacctcore's passwd adjustment.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tarvik/getdef.h"
#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

namespace {

using tarvik::test::TempDir;

// hushed("root") inside dir as the root directory.
int hushed_in(const TempDir &dir) {
    return tarvik::test::run_in_child([&] {
               getdef_str("HUSHLOGIN_FILE");  // read before leaving the settings behind
               if (chroot(dir.path().c_str()) != 0 || chdir("/") != 0) return 2;
               return hushed("root") ? 0 : 1;
           })
        .exit_code();
}

TEST(HushedCopyTest, LooksInTheHomeOfItsOwnAdjustment) {
    tarvik::test::ScopedSettings settings("HUSHLOGIN_FILE .hushlogin\n");
    TempDir device, app;
    tarvik::test::make_dirs(device / "data/local");
    tarvik::test::write_file(device / "data/local/.hushlogin", "");
    tarvik::test::make_dirs(app / "data/data/com.velmar/files/home");
    tarvik::test::write_file(app / "data/data/com.velmar/files/home/.hushlogin", "");
    EXPECT_EQ(hushed_in(app), 0);
    EXPECT_EQ(hushed_in(device), 1);
}

}  // namespace
