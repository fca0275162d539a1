// A group file holding NUL bytes: the line with the NUL stays one unparsed
// line, the groups around it stay records, and a write-back keeps every byte.
#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/nul_lines.hpp"

namespace {
using namespace tarvik::test;

class GroupNulLines : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "group";

    void SetUp() override {
        // Write-backs flush the cache through the sandbox's tool.
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        gr_setdbname(path.c_str());
    }
    void TearDown() override {
        gr_close();  // refused unless loaded
        gr_unlock();
        gr_setdbname(TARVIK_PATH_GROUP);
    }
};

TEST_F(GroupNulLines, LineWithNulStaysApartAndIsWrittenBackWhole) {
    // The text before each NUL would pass for the group wheel.
    char name[] = "audio", password[] = "!";
    char *no_members[] = {nullptr};
    const group audio = {name, password, 1005, no_members};
    for (const std::string &text : files_with_nul("wheel:x:10:", "root:x:0:")) {
        SCOPED_TRACE(testing::PrintToString(text));
        write_file(path, text);
        ASSERT_EQ(gr_lock(), 1);
        ASSERT_EQ(gr_open(O_RDWR), 1);
        ASSERT_NE(gr_locate("root"), nullptr);
        EXPECT_EQ(gr_locate("wheel"), nullptr);
        EXPECT_EQ(gr_locate_gid(10), nullptr);
        ASSERT_EQ(gr_update(&audio), 1);
        ASSERT_EQ(gr_close(), 1);
        ASSERT_EQ(gr_unlock(), 1);
        EXPECT_EQ(read_file(path), with_final_newline(text) + "audio:!:1005:\n");
    }
}

}  // namespace
