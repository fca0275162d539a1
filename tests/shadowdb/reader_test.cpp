// The sequential reader: the shadow file under the sandbox root, and any
// stream through fgetspent.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/shadowdb/shadow_text.hpp"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

File open_text(const TempDir &dir, const std::string &content) {
    write_file(dir / "shadow", content);
    return File(std::fopen((dir / "shadow").c_str(), "r"), std::fclose);
}

class ShadowFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
    }
    void TearDown() override { endspent(); }
};

TEST_F(ShadowFileTest, GetspnamFindsByExactNameAndLeavesTheFileClosed) {
    write_file(TARVIK_PATH_SHADOW, "root:*:19000:0:99999:7:::\nalice:$6$a:19100::::::\n");
    EXPECT_EQ(shadow_text(getspnam("alice")), "alice|$6$a|19100|-1|-1|-1|-1|-1|-1");
    EXPECT_EQ(getspnam("Alice"), nullptr);
    EXPECT_EQ(getspnam("ali"), nullptr);
    // A walk started before getspnam starts over at the first line after it.
    ASSERT_NE(getspent(), nullptr);
    ASSERT_NE(getspnam("alice"), nullptr);
    EXPECT_EQ(std::string(getspent()->sp_namp), "root");
}

TEST_F(ShadowFileTest, ReadingStopsAtTheFirstMalformedLine) {
    write_file(TARVIK_PATH_SHADOW, "root:*:19000::::::\nbroken line\ncarol:c:1::::::\n");
    EXPECT_NE(getspnam("root"), nullptr);
    EXPECT_EQ(getspnam("carol"), nullptr);
    setspent();
    EXPECT_NE(getspent(), nullptr);
    EXPECT_EQ(getspent(), nullptr);
}

TEST_F(ShadowFileTest, MissingFileReadsAsEmpty) {
    EXPECT_EQ(getspnam("root"), nullptr);
    EXPECT_EQ(getspent(), nullptr);
}

TEST_F(ShadowFileTest, SetspentRewindsAnOpenFile) {
    write_file(TARVIK_PATH_SHADOW, "a:1:::::::\nb:2:::::::\n");
    EXPECT_EQ(std::string(getspent()->sp_namp), "a");
    EXPECT_EQ(std::string(getspent()->sp_namp), "b");
    EXPECT_EQ(getspent(), nullptr);
    setspent();
    EXPECT_EQ(std::string(getspent()->sp_namp), "a");
}

// The reader has its own storage: a record from sgetspent survives reading
// the file, and the reverse.
TEST(ShadowReader, StorageIsSeparateFromSgetspent) {
    TempDir dir;
    File file = open_text(dir, "reader:r:2::::::\n");
    const spwd *parsed = sgetspent("parsed:p:1::::::");
    const spwd *read = fgetspent(file.get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(shadow_text(parsed), "parsed|p|1|-1|-1|-1|-1|-1|-1");
    sgetspent("other:o:3::::::");
    EXPECT_EQ(shadow_text(read), "reader|r|2|-1|-1|-1|-1|-1|-1");
}

// fgets takes at most 1023 characters: the rest of a longer line is read as
// the next line.
TEST(ShadowReader, LongLineIsReadInPiecesOf1023) {
    TempDir dir;
    const std::string first = "a:" + std::string(1015, 'p') + ":1:2:3";
    ASSERT_EQ(first.size(), 1023u);
    File file = open_text(dir, first + "b:q:4:5:6\n");
    const spwd *record = fgetspent(file.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(record->sp_namp), "a");
    EXPECT_EQ(record->sp_max, 3);
    EXPECT_EQ(shadow_text(fgetspent(file.get())), "b|q|4|5|6|-1|-1|-1|-1");
    EXPECT_EQ(fgetspent(file.get()), nullptr);
    EXPECT_EQ(fgetspent(nullptr), nullptr);
}

}  // namespace
