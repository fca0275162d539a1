// The field check and heap copies of group records.
#include <string>

#include <gtest/gtest.h>

#include "tarvik/hostdb.h"

namespace {

// The result is 0 for an accepted text and -1 for a refused one. The caller chooses the
// separators: "a,b" passes with ":\n" but not with ":,\n".
TEST(ValidField, RefusesSeparatorsAndControlCharacters) {
    struct Case {
        const char *text;
        const char *illegal;
        int expected;
    };
    // Tab, carriage return, escape and delete are refused although no set lists them, while
    // letters outside ASCII pass. A null set still accepts plain text, but a null text is refused.
    const Case cases[] = {
        {"alice", ":\n", 0},    {"", ":\n", 0},         {"$6$salt$hash", ":\n", 0},
        {"Zoë Ünal", ":\n", 0}, {"a:b", ":\n", -1},     {"ab\n", ":\n", -1},
        {"a,b", ":,\n", -1},    {"a,b", ":\n", 0},      {"tab\there", ":\n", -1},
        {"cr\r", ":\n", -1},    {"del\x7f", ":\n", -1}, {"esc\x1b[0m", ":\n", -1},
        {"plain", nullptr, 0},  {nullptr, ":\n", -1},
    };
    // The null text is replaced in the failure message because a null character pointer must not
    // be streamed.
    for (const auto &c : cases)
        EXPECT_EQ(valid_field(c.text, c.illegal), c.expected) << (c.text ? c.text : "(null)");
}

// An ID field is decimal digits below 4294967295, which chown and setresuid
// read as "no ID": a line holding anything else is no record.
TEST(IdFields, OnlyPlainDigitsBelowTheReservedIdMakeARecord) {
    // The expected ID is wider than 32 bits, so that -1 stays distinct from 4294967295.
    struct Case {
        const char *line;
        bool group;
        long long id;  // -1: no record
    };
    // The accepted maximum is 4294967294. One past the 32-bit range, 4294967296, would wrap to 0,
    // the ID of root, if it were cut down instead of refused. The "gmax" line shows that the group
    // field of a passwd line follows the same rule.
    const Case cases[] = {
        {"top:x:4294967294:0::/:/bin/sh", false, 4294967294},
        {"max:x:4294967295:0::/:/bin/sh", false, -1},
        {"gmax:x:0:4294967295::/:/bin/sh", false, -1},
        {"wrap:x:4294967296:0::/:/bin/sh", false, -1},
        {"neg:x:-1:0::/:/bin/sh", false, -1},
        {"plus:x:+5:0::/:/bin/sh", false, -1},
        {"empty:x::0::/:/bin/sh", false, -1},
        {"top:x:4294967294:", true, 4294967294},
        {"max:x:4294967295:", true, -1},
    };
    for (const Case &c : cases) {
        // The parser is called straight from the operations table, so no file or lock is involved.
        // It returns an untyped pointer, which has to be cast to the type that belongs to the
        // chosen database.
        const void *record = (c.group ? __gr_get_db() : __pw_get_db())->ops->parse(c.line);
        if (c.id == -1) {
            EXPECT_EQ(record, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(record, nullptr) << c.line;
        const long long id = c.group ? static_cast<const group *>(record)->gr_gid
                                     : static_cast<const passwd *>(record)->pw_uid;
        EXPECT_EQ(id, c.id) << c.line;
    }
}

TEST(GroupCopy, CopiesNameGidPasswordAndMembers) {
    char name[] = "staff", password[] = "x", alice[] = "alice", bob[] = "bob";
    char *members[] = {alice, bob, nullptr};
    const group original = {name, password, 50, members};
    group *copy = __gr_dup(&original);
    ASSERT_NE(copy, nullptr);
    // Changes the source after the copy was made: a copy that shared the member texts would now
    // show "Xlice".
    alice[0] = 'X';
    EXPECT_STREQ(copy->gr_name, "staff");
    EXPECT_STREQ(copy->gr_passwd, "x");
    EXPECT_EQ(copy->gr_gid, 50u);
    ASSERT_NE(copy->gr_mem, nullptr);
    EXPECT_STREQ(copy->gr_mem[0], "alice");
    EXPECT_STREQ(copy->gr_mem[1], "bob");
    EXPECT_EQ(copy->gr_mem[2], nullptr);
    gr_free(copy);

    char *none[] = {nullptr};
    // A null password stays null in the copy, and an empty member list becomes a list holding only
    // its terminator, not a null pointer.
    const group empty = {name, nullptr, 1, none};
    copy = __gr_dup(&empty);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->gr_passwd, nullptr);
    EXPECT_EQ(copy->gr_mem[0], nullptr);
    gr_free(copy);
    // Freeing null is allowed and does nothing.
    gr_free(nullptr);
}

}  // namespace
