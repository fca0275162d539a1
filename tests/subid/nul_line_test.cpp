// A subordinate ID file holding NUL bytes: the line with the NUL stays one
// unparsed line, the records around it stay records, and a write-back keeps
// every byte.
#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tarvik/subid.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/nul_lines.hpp"

namespace {
using namespace tarvik::test;

std::vector<std::string> loaded_records() {
    std::vector<std::string> result;
    for (commonio_entry *e = subuid_db.head; e != nullptr; e = e->next)
        if (auto *r = static_cast<subid_record *>(e->eptr))
            result.push_back(std::string(r->owner) + ":" + std::to_string(r->start) + ":" +
                             std::to_string(r->count));
    return result;
}

class SubidNulLines : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "subuid";

    void SetUp() override {
        subid_module_init("/dev/null");  // the local files, without a message
        // Write-backs flush the cache through the sandbox's tool.
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        sub_uid_setdbname(path.c_str());
    }
    void TearDown() override {
        if (subuid_db.is_open) sub_uid_close();
        sub_uid_unlock();
        sub_uid_setdbname(TARVIK_PATH_SUBUID);
    }
};

TEST_F(SubidNulLines, LineWithNulStaysApartAndIsWrittenBackWhole) {
    // The text before each NUL would pass for a record of carol's.
    for (const std::string &text : files_with_nul("carol:1:2", "alice:100000:65536")) {
        SCOPED_TRACE(testing::PrintToString(text));
        write_file(path, text);
        ASSERT_EQ(sub_uid_lock(), 1);
        ASSERT_EQ(sub_uid_open(O_RDWR), 1);
        EXPECT_EQ(loaded_records(), std::vector<std::string>{"alice:100000:65536"});
        ASSERT_EQ(sub_uid_add_range("dave", 300000, 10), 1);
        ASSERT_EQ(sub_uid_close(), 1);
        ASSERT_EQ(sub_uid_unlock(), 1);
        EXPECT_EQ(read_file(path), with_final_newline(text) + "dave:300000:10\n");
    }
}

}  // namespace
