// Heap copies of passwd and shadow records, and the wipe of the password
// before it is freed. This program is linked with free wrapped, so that the
// test can look at a block as it is handed back to the allocator.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/shadow.h"

namespace {

// The block being watched, its length, and whether it held only zero bytes
// when it was freed.
const void *g_watched = nullptr;
std::size_t g_watched_length = 0;
bool g_watched_was_wiped = false;

void watch(const char *text) {
    g_watched = text;
    g_watched_length = std::strlen(text);
    g_watched_was_wiped = false;
}

}  // namespace

extern "C" void __real_free(void *block);
extern "C" void __wrap_free(void *block) {
    if (block != nullptr && block == g_watched) {
        const auto *bytes = static_cast<const unsigned char *>(block);
        g_watched_was_wiped = true;
        for (std::size_t i = 0; i < g_watched_length; ++i)
            if (bytes[i] != 0) g_watched_was_wiped = false;
        g_watched = nullptr;
    }
    __real_free(block);
}

namespace {

TEST(RecordCopy, PasswdCopyOwnsEveryTextAndFreeWipesThePassword) {
    char name[] = "alice", password[] = "$6$salt$hash", gecos[] = "Alice", dir[] = "/data/alice",
         shell[] = "/system/bin/sh";
    const passwd original = {name, password, 1000, 2000, gecos, dir, shell};
    passwd *copy = __pw_dup(&original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->pw_passwd, original.pw_passwd);
    std::strcpy(name, "xxxxx");
    EXPECT_STREQ(copy->pw_name, "alice");
    EXPECT_STREQ(copy->pw_passwd, "$6$salt$hash");
    EXPECT_STREQ(copy->pw_gecos, "Alice");
    EXPECT_STREQ(copy->pw_dir, "/data/alice");
    EXPECT_STREQ(copy->pw_shell, "/system/bin/sh");
    EXPECT_EQ(copy->pw_uid, 1000u);
    EXPECT_EQ(copy->pw_gid, 2000u);
    watch(copy->pw_passwd);
    pw_free(copy);
    EXPECT_TRUE(g_watched_was_wiped);
}

TEST(RecordCopy, ShadowCopyKeepsEveryNumberAndFreeWipesThePassword) {
    const spwd *parsed = sgetspent("alice:$6$s$h:19000:1:2:3:4:5:-5");
    ASSERT_NE(parsed, nullptr);
    spwd *copy = __spw_dup(parsed);
    ASSERT_NE(copy, nullptr);
    sgetspent("other:o:::::::");
    EXPECT_STREQ(copy->sp_namp, "alice");
    EXPECT_STREQ(copy->sp_pwdp, "$6$s$h");
    EXPECT_EQ(copy->sp_lstchg, 19000);
    EXPECT_EQ(copy->sp_min, 1);
    EXPECT_EQ(copy->sp_max, 2);
    EXPECT_EQ(copy->sp_warn, 3);
    EXPECT_EQ(copy->sp_inact, 4);
    EXPECT_EQ(copy->sp_expire, 5);
    EXPECT_EQ(copy->sp_flag, static_cast<unsigned long>(-5));
    watch(copy->sp_pwdp);
    spw_free(copy);
    EXPECT_TRUE(g_watched_was_wiped);
}

TEST(RecordCopy, NullTextsStayNullAndFreeAcceptsNull) {
    const passwd no_texts = {};
    passwd *copy = __pw_dup(&no_texts);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->pw_passwd, nullptr);
    pw_free(copy);
    pw_free(nullptr);
    spw_free(nullptr);
}

}  // namespace
