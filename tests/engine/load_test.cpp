// Loading, iterating and writing back whole files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal.hpp"
#include "tests/engine/test_db.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/nul_lines.hpp"

using namespace tarvik::test;
using namespace std::string_literals;

namespace {

class LoadTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "db";
    commonio_db db = make_kv_db(path);

    void TearDown() override {
        if (db.is_open) commonio_close(&db);
        if (db.locked) commonio_unlock(&db);
    }
};

TEST_F(LoadTest, UntouchedLinesSurviveWriteBackByteForByte) {
    // Longer than any buffer the reader fills at once.
    const std::string long_line = "long:" + std::string(100000, 'x');
    // A last line that fills the read buffer exactly at end of file must load
    // whole, like any other last line without newline.
    const std::string exact_tail = "tail:" + std::string(8191 - 5, 'y');
    write_file(path,
               "alice:1\n" + long_line + "\n+\n-nis:line\nnot a record\nbob:0x10\n" + exact_tail);

    ASSERT_EQ(commonio_lock(&db), 1);
    ASSERT_EQ(commonio_open(&db, O_RDWR), 1);
    EXPECT_EQ(iterate_names(db), "alice,long,bob,tail");

    KvRecord bob{"bob", "16"};
    kv_record view = bob.view();
    ASSERT_EQ(commonio_update(&db, &view), 1);
    ASSERT_EQ(commonio_close(&db), 1);

    EXPECT_EQ(read_file(path), "alice:1\n" + long_line + "\n+\n-nis:line\nnot a record\nbob:=16\n" +
                                   exact_tail + "\n");
}

// Unchanged lines go out many at a time from the loaded text; every
// neighbour of a change, a removal or an addition, and every line of odd
// form, must still come out exactly as it was read.
TEST_F(LoadTest, UnchangedLinesBesideChangesComeOutAsRead) {
    std::vector<std::string> lines;
    for (int i = 0; i < 40000; ++i)
        lines.push_back("n" + std::to_string(i) + ":" + std::to_string(i));
    lines[5] = "junk\0with nul:5"s;
    lines[6] = "";
    lines[7] = "+nis";
    lines[20000] = "huge:" + std::string(300000, 'h');  // longer than any piece
    lines[20001] = "after\0huge"s;
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    text += "last:no newline";
    write_file(path, text);

    ASSERT_EQ(commonio_lock(&db), 1);
    ASSERT_EQ(commonio_open(&db, O_RDWR), 1);
    auto change = [&](auto call, const char *name, const char *value) {
        KvRecord record{name, value};
        kv_record view = record.view();
        return call(&db, &view);
    };
    ASSERT_EQ(change(commonio_update, "n4", "changed"), 1);  // right before the NUL line
    ASSERT_EQ(change(commonio_update, "n19999", "x"), 1);    // right before the huge line
    ASSERT_EQ(commonio_remove(&db, "n30000"), 1);
    ASSERT_EQ(commonio_remove(&db, "n39999"), 1);  // right before the last line
    ASSERT_EQ(change(commonio_append, "added", "1"), 1);
    ASSERT_EQ(commonio_close(&db), 1);

    lines[4] = "n4:=changed";
    lines[19999] = "n19999:=x";
    lines.erase(lines.begin() + 39999);
    lines.erase(lines.begin() + 30000);
    std::string expected;
    for (const std::string &line : lines) expected += line + "\n";
    expected += "last:no newline\nadded:=1\n";
    EXPECT_TRUE(read_file(path) == expected) << "the written file differs from the expected one";
}

// Lines that fill a piece of 256 KiB to its last byte, and one byte more:
// then the second line's newline falls just past the piece, and that line
// must go out in a piece of its own.
TEST_F(LoadTest, LinesAtThePieceLimitComeOutAsRead) {
    for (size_t length : {262140, 262141}) {
        SCOPED_TRACE(length);
        const std::string first(length, 'x');
        write_file(path, first + "\nyy\nz:1\n");
        ASSERT_EQ(commonio_lock(&db), 1);
        ASSERT_EQ(commonio_open(&db, O_RDWR), 1);
        KvRecord z{"z", "2"};
        kv_record view = z.view();
        ASSERT_EQ(commonio_update(&db, &view), 1);
        ASSERT_EQ(commonio_close(&db), 1);
        ASSERT_EQ(commonio_unlock(&db), 1);
        EXPECT_TRUE(read_file(path) == first + "\nyy\nz:=2\n")
            << "the written file differs from the expected one";
    }
}

TEST(LineSplitting, CutsAtTheNewlinesReadAndKeepsNulBytes) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\n\nb", {"a", "", "b"}},
        {"junk\0tail\nalice:1\n"s, {"junk\0tail"s, "alice:1"}},
        {"end\0\nx"s, {"end\0"s, "x"}},
        {"last\0"s, {"last\0"s}},
        {"\0\0\n"s, {"\0\0"s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        std::string buffer = c.text + '#';  // the room for a last terminator
        std::vector<std::string> lines;
        tarvik::engine::split_lines(buffer.data(), c.text.size(), [&](char *line, size_t length) {
            EXPECT_EQ(line[length], '\0');
            lines.emplace_back(line, length);
        });
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(LoadTest, IterationSkipsUnparsedLinesAndWrapsAround) {
    write_file(path, "+\nfirst:1\n-x\ngarbage\nsecond:2");
    ASSERT_EQ(commonio_open(&db, O_RDONLY), 1);
    EXPECT_EQ(iterate_names(db), "first,second");

    commonio_rewind(&db);
    ASSERT_NE(commonio_next(&db), nullptr);
    ASSERT_NE(commonio_next(&db), nullptr);
    EXPECT_EQ(commonio_next(&db), nullptr);
    auto *again = static_cast<const kv_record *>(commonio_next(&db));
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->name, "first");

    int lines = 0;
    for (commonio_entry *e = db.head; e != nullptr; e = e->next) ++lines;
    EXPECT_EQ(lines, 5);
}

TEST_F(LoadTest, EmptyFileLoadsAsEmptyList) {
    write_file(path, "");
    ASSERT_EQ(commonio_open(&db, O_RDONLY), 1);
    EXPECT_EQ(db.head, nullptr);
    EXPECT_EQ(commonio_next(&db), nullptr);
}

TEST_F(LoadTest, OpenRefusals) {
    write_file(path, "a:1\n");
    std::string link = dir / "link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);

    struct Case {
        const char *what;
        std::string file;
        int mode;
        bool lock;
        int expected_errno;
    } cases[] = {
        {"read-write without the lock", path, O_RDWR, false, EACCES},
        {"mode neither read-only nor read-write", path, O_WRONLY, true, EINVAL},
        {"missing file without O_CREAT", dir / "absent", O_RDONLY, false, ENOENT},
        {"symbolic link at the path", link, O_RDONLY, false, ELOOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        commonio_db other = make_kv_db(c.file);
        if (c.lock) {
            ASSERT_EQ(commonio_lock(&other), 1);
        }
        errno = 0;
        EXPECT_EQ(commonio_open(&other, c.mode), 0);
        EXPECT_EQ(errno, c.expected_errno);
        EXPECT_FALSE(other.is_open);
        EXPECT_EQ(other.fp, nullptr);
        if (c.lock) commonio_unlock(&other);
    }
}

TEST_F(LoadTest, StateErrors) {
    errno = 0;
    EXPECT_EQ(commonio_close(&db), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(commonio_rewind(&db), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(commonio_next(&db), nullptr);
    EXPECT_EQ(errno, EINVAL);

    write_file(path, "a:1\n");
    ASSERT_EQ(commonio_open(&db, O_RDONLY), 1);
    errno = 0;
    EXPECT_EQ(commonio_open(&db, O_RDONLY), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(db.is_open);
}

TEST_F(LoadTest, MissingFileWithCreateLoadsEmpty) {
    ASSERT_EQ(commonio_lock(&db), 1);
    ASSERT_EQ(commonio_open(&db, O_RDWR | O_CREAT), 1);
    EXPECT_TRUE(db.is_open);
    EXPECT_EQ(db.fp, nullptr);
    EXPECT_EQ(db.head, nullptr);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(LoadTest, SetnameKeepsAtMost1023Characters) {
    std::string name(2000, 'n');
    EXPECT_EQ(commonio_setname(&db, name.c_str()), 1);
    EXPECT_EQ(std::string(db.filename), name.substr(0, 1023));
    EXPECT_TRUE(db.name_set);
}

TEST_F(LoadTest, PresentTestsExistenceOnly) {
    EXPECT_FALSE(commonio_present(&db));
    write_file(path, "", 0);
    EXPECT_TRUE(commonio_present(&db));
}

}  // namespace

namespace {

// An fgets that serves a fixed text instead of the file, a line at a time
// and never more than the caller's buffer takes: like the standard one on
// a file that grew after it was opened.
std::string g_served;
size_t g_served_at = 0;
char *serve_fgets(char *buffer, int size, FILE *) {
    if (g_served_at >= g_served.size() || size < 2) return nullptr;
    size_t newline = g_served.find('\n', g_served_at);
    size_t line_end = newline == std::string::npos ? g_served.size() : newline + 1;
    size_t n = std::min(line_end - g_served_at, static_cast<size_t>(size - 1));
    std::memcpy(buffer, g_served.data() + g_served_at, n);
    buffer[n] = '\0';
    g_served_at += n;
    return buffer;
}

TEST_F(LoadTest, LinesLongerThanTheFileSizeSuggestsAreReadWhole) {
    commonio_ops serving = kv_ops;
    serving.fgets = serve_fgets;
    db.ops = &serving;
    const std::string first = "first:" + std::string(10000, 'a');
    const std::string last = "last:" + std::string(9000, 'c');
    g_served = first + "\nmid:b\n\n" + last;
    g_served_at = 0;
    write_file(path, "x\n");

    ASSERT_EQ(commonio_open(&db, O_RDONLY), 1);
    std::vector<std::string> lines;
    for (commonio_entry *e = db.head; e != nullptr; e = e->next) lines.push_back(e->line);
    EXPECT_EQ(lines, (std::vector<std::string>{first, "mid:b", "", last}));
    EXPECT_EQ(iterate_names(db), "first,mid,last");
    commonio_close(&db);  // while its operations table still exists
}

// A NUL byte inside a line neither ends the line nor joins it with the next:
// the line stays one entry, is not parsed (its text up to the NUL would
// pass for a record), and is written back byte for byte. Read with the
// standard fgets and through a table's own.
TEST_F(LoadTest, LinesHoldingNulBytesStayWholeAndUnparsed) {
    commonio_ops serving = kv_ops;
    serving.fgets = serve_fgets;
    for (const std::string &text : files_with_nul("junk:1", "alice:1")) {
        for (const commonio_ops *ops : {&kv_ops, static_cast<const commonio_ops *>(&serving)}) {
            SCOPED_TRACE(testing::PrintToString(text) + (ops == &kv_ops ? "" : ", own fgets"));
            write_file(path, text);
            g_served = text;
            g_served_at = 0;
            db.ops = ops;
            ASSERT_EQ(commonio_lock(&db), 1);
            ASSERT_EQ(commonio_open(&db, O_RDWR), 1);
            EXPECT_EQ(iterate_names(db), "alice");
            KvRecord added{"new", "2"};
            kv_record view = added.view();
            ASSERT_EQ(commonio_append(&db, &view), 1);
            ASSERT_EQ(commonio_close(&db), 1);
            ASSERT_EQ(commonio_unlock(&db), 1);
            EXPECT_EQ(read_file(path), with_final_newline(text) + "new:=2\n");
        }
    }
    db.ops = &kv_ops;
}

}  // namespace
