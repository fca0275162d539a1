// A shadow file holding NUL bytes: the line with the NUL stays one unparsed
// line, root's line after it stays root's record, and a write-back keeps
// every byte.
#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/nul_lines.hpp"

namespace {
using namespace tarvik::test;

class ShadowNulLines : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "shadow";

    void SetUp() override {
        // Write-backs flush the cache through the sandbox's tool.
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        spw_setdbname(path.c_str());
    }
    void TearDown() override {
        if (shadow_db.is_open) spw_close();
        spw_unlock();
        spw_setdbname(TARVIK_PATH_SHADOW);
    }
};

TEST_F(ShadowNulLines, LineWithNulStaysApartAndIsWrittenBackWhole) {
    // The text before each NUL would pass for mallory's record.
    char name[] = "bob", password[] = "!";
    const spwd bob = {name, password, 19001, -1, -1, -1, -1, -1, ~0UL};
    for (const std::string &text : files_with_nul("mallory:!:1::::::", "root:*:19000::::::")) {
        SCOPED_TRACE(testing::PrintToString(text));
        write_file(path, text, 0400);
        ASSERT_EQ(spw_lock(), 1);
        ASSERT_EQ(spw_open(O_RDWR), 1);
        const spwd *root = spw_locate("root");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->sp_lstchg, 19000);
        EXPECT_EQ(spw_locate("mallory"), nullptr);
        ASSERT_EQ(spw_update(&bob), 1);
        ASSERT_EQ(spw_close(), 1);
        ASSERT_EQ(spw_unlock(), 1);
        EXPECT_EQ(read_file(path), with_final_newline(text) + "bob:!:19001::::::\n");
    }
}

}  // namespace
