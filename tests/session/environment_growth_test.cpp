// How the environment table grows, and what a failed growth leaves. The
// test replaces realloc for the whole process (the library's calls bind to
// it), so it is built only without the sanitizers, which bring their own.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"

extern "C" void *__libc_realloc(void *old, size_t size);

namespace {
bool g_watching = false;
bool g_failing = false;
std::vector<size_t> *g_sizes = nullptr;
}  // namespace

extern "C" void *realloc(void *old, size_t size) noexcept {
    if (g_watching) {
        // The vector's own storage comes from malloc, never from here.
        g_sizes->push_back(size);
        if (g_failing) return nullptr;
    }
    return __libc_realloc(old, size);
}

namespace {

class EnvironmentGrowthTest : public testing::Test {
  protected:
    void SetUp() override {
        initenv();
        g_sizes = &sizes_;
        g_watching = true;
    }
    void TearDown() override {
        g_watching = g_failing = false;
        g_sizes = nullptr;
        for (size_t i = 0; i < newenvc; ++i) std::free(newenvp[i]);
        std::free(newenvp);
        newenvp = nullptr;
        newenvc = 0;
    }

    static void add(int first, int last) {
        for (int i = first; i <= last; ++i) addenv(("V" + std::to_string(i)).c_str(), "x");
    }

    std::vector<size_t> sizes_;
};

TEST_F(EnvironmentGrowthTest, GrowsBy16SlotsWhenTheLastFreeOneIsTaken) {
    add(1, 15);
    EXPECT_TRUE(sizes_.empty());
    add(16, 16);
    EXPECT_EQ(sizes_, std::vector<size_t>{32 * sizeof(char *)});
    add(1, 16);
    EXPECT_EQ(sizes_.size(), 1u) << "replacing never grows the table";
    add(17, 32);
    EXPECT_EQ(sizes_, (std::vector<size_t>{32 * sizeof(char *), 48 * sizeof(char *)}));
    EXPECT_EQ(newenvc, 32u);
}

TEST_F(EnvironmentGrowthTest, FailedGrowthLeavesTheTableAsItWas) {
    add(1, 15);
    tarvik::test::LogCapture log;
    g_failing = true;
    addenv("V16", "x");
    g_failing = false;
    EXPECT_EQ(log.text(), "Environment overflow\n");
    ASSERT_EQ(newenvc, 15u);
    EXPECT_EQ(newenvp[15], nullptr);
    EXPECT_STREQ(newenvp[14], "V15=x");

    addenv("V16", "y");
    ASSERT_EQ(newenvc, 16u);
    EXPECT_STREQ(newenvp[15], "V16=y");
    EXPECT_EQ(newenvp[16], nullptr);
}

}  // namespace
