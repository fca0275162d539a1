// Backslash continuation in fgetsx, and fputsx.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/shadow.h"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

// Every result of fgetsx on the content until it returns null; "<null>"
// marks a null result for the first read.
std::vector<std::string> read_all(const std::string &content, int size = 256) {
    TempDir dir;
    write_file(dir / "f", content);
    File file(std::fopen((dir / "f").c_str(), "r"), std::fclose);
    std::vector<std::string> lines;
    std::vector<char> buffer(size);
    while (fgetsx(buffer.data(), size, file.get()) != nullptr) lines.emplace_back(buffer.data());
    return lines;
}

TEST(Fgetsx, JoinsContinuedLines) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(read_all("one\\\ntwo\nthree\n"), (Lines{"onetwo\n", "three\n"}));
    EXPECT_EQ(read_all("a\\\nb\\\nc\n"), (Lines{"abc\n"}));
    // Only a backslash right before the newline continues the line.
    EXPECT_EQ(read_all("a\\b\nc\n"), (Lines{"a\\b\n", "c\n"}));
    EXPECT_EQ(read_all("a\\ \nb\n"), (Lines{"a\\ \n", "b\n"}));
    // The file ends after a continued line: what was read is returned.
    EXPECT_EQ(read_all("end\\\n"), (Lines{"end"}));
    // A continued line that leaves the buffer empty was still read.
    EXPECT_EQ(read_all("\\\n"), (Lines{""}));
    EXPECT_EQ(read_all("a\n\\\n"), (Lines{"a\n", ""}));
    EXPECT_EQ(read_all(""), Lines{});
}

TEST(Fgetsx, StaysWithinTheBuffer) {
    // Ten bytes of room: the joined text is cut, never written past the end.
    const auto lines = read_all("abcd\\\nefghijkl\n", 10);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "abcdefghi");
}

TEST(Fgetsx, OneByteOfRoomReadsNothing) {
    // Such a buffer holds only the terminator: reporting success for it
    // would keep a reading loop going forever without consuming the file.
    TempDir dir;
    write_file(dir / "f", "a\n");
    File file(std::fopen((dir / "f").c_str(), "r"), std::fclose);
    char buffer[1] = {'x'};
    EXPECT_EQ(fgetsx(buffer, 1, file.get()), nullptr);
    EXPECT_EQ(fgetsx(buffer, 0, file.get()), nullptr);
}

TEST(Fputsx, WritesTheTextAsItIs) {
    TempDir dir;
    {
        File file(std::fopen((dir / "out").c_str(), "w"), std::fclose);
        EXPECT_EQ(fputsx("a\\\nb:c\n", file.get()), 0);
    }
    EXPECT_EQ(read_file(dir / "out"), "a\\\nb:c\n");
    write_file(dir / "ro", "");
    File read_only(std::fopen((dir / "ro").c_str(), "r"), std::fclose);
    EXPECT_EQ(fputsx("x", read_only.get()), -1);
}

}  // namespace
