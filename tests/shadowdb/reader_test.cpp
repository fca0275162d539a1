// The sequential reader: the shadow file under the sandbox root, and any
// stream through fgetspent.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/shadowdb/shadow_text.hpp"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE *)>;
using namespace std::string_literals;

// The longest line a record may have: "a:ppp...:1:2:3", 1023 characters.
const std::string kLongest = "a:" + std::string(1015, 'p') + ":1:2:3";
const std::string kLongestRecord = "a|" + std::string(1015, 'p') + "|1|2|3|-1|-1|-1|-1";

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

TEST_F(ShadowFileTest, GetspnamFindsTheAccountAfterALineOfTheLongestLength) {
    write_file(TARVIK_PATH_SHADOW, kLongest + "\nalice:$6$a:19100::::::\n");
    EXPECT_EQ(shadow_text(getspnam("alice")), "alice|$6$a|19100|-1|-1|-1|-1|-1|-1");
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

// Each line is read whole: one that is too long to be a record, or holds a
// NUL byte, reads as not a record, and the next call goes on after it.
TEST(ShadowReader, LinesAreReadWhole) {
    struct Case {
        const char *name;
        std::string content;
        std::vector<std::string> records;  // fgetspent's results until the end
    };
    const std::string next = "b:q:4:5:6\n", next_record = "b|q|4|5|6|-1|-1|-1|-1";
    const std::vector<Case> cases = {
        {"longest line", kLongest + "\n" + next, {kLongestRecord, next_record, "null"}},
        {"longest last line without newline", kLongest, {kLongestRecord, "null"}},
        {"one character too long", kLongest + "x\n" + next, {"null", next_record, "null"}},
        // Read in pieces, the part after the 1023rd character would be b's record.
        {"record after the 1023rd character", kLongest + next, {"null", "null"}},
        {"far too long", std::string(5000, 'x') + "\n" + next, {"null", next_record, "null"}},
        {"NUL byte", "c:r:7::::::\0:junk\n"s + next, {"null", next_record, "null"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        File file = open_text(dir, c.content);
        std::vector<std::string> records;
        while (records.size() < c.records.size())
            records.push_back(shadow_text(fgetspent(file.get())));
        EXPECT_EQ(records, c.records);
    }
    EXPECT_EQ(fgetspent(nullptr), nullptr);
}

}  // namespace
