// libacctcore's own copies of the tree functions, in a program that links
// libacctcore alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tarvik/util.h"
#include "tests/support/fixtures.hpp"

namespace {

using tarvik::test::TempDir;

// Builds a small tree holding a link to a file beside it, changes its owner, then removes it; the
// outside file must come through both steps.
TEST(TreeCopyTest, ChownAndRemoveWork) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    TempDir dir;
    const std::string root = dir / "home";
    tarvik::test::make_dirs(root + "/sub");
    tarvik::test::write_file(root + "/sub/f", "");
    ASSERT_EQ(0, symlink((dir / "outside").c_str(), (root + "/link").c_str()));
    tarvik::test::write_file(dir / "outside", "");

    // Root created the outside file too, so it matches old user 0: a chown that followed the link
    // would turn its owner into 4242.
    EXPECT_EQ(0, chown_tree(root.c_str(), 0, 4242, 0, 4343));
    struct stat st;
    ASSERT_EQ(0, stat((root + "/sub/f").c_str(), &st));
    EXPECT_EQ(4242u, st.st_uid);
    EXPECT_EQ(4343u, st.st_gid);
    ASSERT_EQ(0, stat((dir / "outside").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);

    // With true the root directory goes too, not only its contents.
    EXPECT_EQ(0, remove_tree(root.c_str(), true));
    EXPECT_FALSE(tarvik::test::file_exists(root));
    EXPECT_TRUE(tarvik::test::file_exists(dir / "outside"));
}

}  // namespace
