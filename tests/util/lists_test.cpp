/*
 * Checks the null-terminated string lists and the allocation helpers beneath them, with an eye on
 * who owns what. add_list and del_list return the same array when nothing changes and a new one
 * otherwise, and the new array shares the kept strings with the old. The tests therefore free new
 * arrays and newly made strings, but not the local char arrays used as input.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/util.h"

// The sanitizers' allocator must fail an impossible request like the C
// library's does, not stop the program itself.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

using Strings = std::vector<std::string>;

// Needs a non-null list that ends in a null pointer. The strings are copied, so the result does
// not depend on the list's lifetime.
Strings contents(char *const *list) {
    Strings out;
    for (; *list != nullptr; ++list) out.emplace_back(*list);
    return out;
}

// Frees what a list function allocated: the array, and the members it made.
void free_list_array(char **list) {
    // Releases the pointer array alone, so a test must free strings made for it beforehand, such
    // as grown[2] or copy[0].
    xfree(list);
}

TEST(ListsTest, AddListReturnsTheSameArrayForAPresentMemberAndANewOneOtherwise) {
    char a[] = "a", b[] = "b";
    char *list[] = {a, b, nullptr};
    EXPECT_EQ(add_list(list, "b"), list);

    char **grown = add_list(list, "c");
    ASSERT_NE(grown, list);
    EXPECT_EQ(contents(grown), (Strings{"a", "b", "c"}));
    EXPECT_EQ(grown[0], a) << "unchanged members are shared with the old list";
    EXPECT_EQ(contents(list), (Strings{"a", "b"})) << "the old list is left as it was";
    xfree(grown[2]);
    free_list_array(grown);
}

TEST(ListsTest, DelListRemovesEveryCopyAndKeepsTheOrder) {
    char a[] = "a", b[] = "b", c[] = "c", b2[] = "b";
    char *list[] = {a, b, c, b2, nullptr};
    EXPECT_EQ(del_list(list, "x"), list);

    char **shrunk = del_list(list, "b");
    ASSERT_NE(shrunk, list);
    EXPECT_EQ(contents(shrunk), (Strings{"a", "c"}));
    EXPECT_STREQ(list[1], "b") << "removed members are not freed";
    free_list_array(shrunk);

    // Removing the last member leaves an array holding just the null terminator, not a null
    // pointer.
    char *only[] = {a, nullptr};
    char **empty = del_list(only, "a");
    EXPECT_EQ(contents(empty), Strings{});
    free_list_array(empty);
}

TEST(ListsTest, DupListCopiesEveryString) {
    char a[] = "a";
    char *list[] = {a, nullptr};
    char **copy = dup_list(list);
    EXPECT_EQ(contents(copy), Strings{"a"});
    EXPECT_NE(copy[0], a);
    xfree(copy[0]);
    free_list_array(copy);
}

TEST(ListsTest, IsOnListComparesExactly) {
    char a[] = "alice";
    char *list[] = {a, nullptr};
    EXPECT_TRUE(is_on_list(list, "alice"));
    EXPECT_FALSE(is_on_list(list, "alic"));
    EXPECT_FALSE(is_on_list(list, "alice "));
}

// Text with n commas gives n + 1 pieces, so "a,b," gives three, the last one empty. Empty text is
// the exception and gives none.
TEST(ListsTest, CommaToListKeepsEmptyPiecesAndSpaces) {
    struct Case {
        const char *text;
        Strings pieces;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b,", {"a", "b", ""}},
        {"a,,b", {"a", "", "b"}},
        {" a , b", {" a ", " b"}},
        {",", {"", ""}},
    };
    for (const Case &c : cases) {
        char **list = comma_to_list(c.text);
        EXPECT_EQ(contents(list), c.pieces) << '"' << c.text << '"';
        // The pieces live in one string, owned through the first entry.
        if (list[0] != nullptr) xfree(list[0]);
        free_list_array(list);
    }
}

TEST(ListsDeathTest, NullArgumentsStopTheProgramWithTheCheckText) {
    char *list[] = {nullptr};
    EXPECT_DEATH(add_list(nullptr, "a"), "NULL != list");
    EXPECT_DEATH(del_list(list, nullptr), "NULL != member");
    EXPECT_DEATH(comma_to_list(nullptr), "NULL != comma");
}

TEST(XmallocDeathTest, ExhaustedMemoryEndsTheProcessWithStatus13) {
    // No allocator can meet a request for half the address range, so the failure path runs; it
    // exits, hence the child process.
    EXPECT_EXIT(xmalloc(SIZE_MAX / 2), ::testing::ExitedWithCode(13),
                "tarvik-test: failed to allocate memory: ");
}

TEST(XstrdupTest, CopiesTheText) {
    char *copy = xstrdup("alice");
    EXPECT_STREQ(copy, "alice");
    xfree(copy);
    // Freeing null must be harmless.
    xfree(nullptr);
}

}  // namespace
