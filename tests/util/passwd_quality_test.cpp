// Whether a new password may replace the old one.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/util.h"
#include "tests/support/settings.hpp"

namespace {

using tarvik::test::ScopedSettings;

constexpr const char *kChecksOn = "OBSCURE_CHECKS_ENAB yes\nENCRYPT_METHOD SHA512\n";

struct QualityCase {
    const char *settings;
    const char *old;
    const char *newpw;
    const char *reason;  // null: accepted
};

TEST(ObscureCheckTest, GivesTheFirstReasonThatApplies) {
    const QualityCase cases[] = {
        // The minimum length holds even with the other checks off.
        {"PASS_MIN_LEN 6\n", "old", "abcde", "too short"},
        {"PASS_MIN_LEN 6\n", "old", "abcdef", nullptr},
        {"PASS_MIN_LEN -1\n", "old", "a long enough password", "too short"},
        {"OBSCURE_CHECKS_ENAB no\n", "same", "same", nullptr},
        {kChecksOn, "Tr0ub4dor&3", "Tr0ub4dor&3", "no change"},
        {kChecksOn, "Tr0ub4dor&3", "tR0UB4DOR&3", "case changes only"},
        {kChecksOn, "old", "x", "a palindrome"},
        {kChecksOn, "old", "", "a palindrome"},
        // Letter case does not hide a palindrome, and it comes before case changes.
        {kChecksOn, "Ab1c1bA", "aB1C1Ba", "a palindrome"},
        {kChecksOn, "abc123x", "cba321y", "too similar"},
        // Eight characters or more are never too similar.
        {kChecksOn, "abcd1234", "4321dcbaX", nullptr},
        {kChecksOn, "QQQQ99", "abcdefg", "too simple"},
        {kChecksOn, "QQQQ99", "abcdef1", nullptr},
        {kChecksOn, "QQQQ99", "Ab1!x", nullptr},
        {kChecksOn, "QQQQ99", "Ab1!", "too simple"},
        // The first character moved to the end, and any part of the old one.
        {kChecksOn, "correcthorse", "orrecthorsec", "rotated"},
        {kChecksOn, "correcthorsebattery", "HorseBat", "rotated"},
    };
    for (const QualityCase &c : cases) {
        const ScopedSettings settings(c.settings);
        const char *reason = obscure_check(c.old, c.newpw);
        EXPECT_STREQ(reason, c.reason) << c.settings << c.old << " -> " << c.newpw;
    }
}

// Methods that hash only the first PASS_MAX_LEN characters see two
// passwords that differ after them as the same password.
TEST(ObscureCheckTest, ComparesWhatShortHashingMethodsSee) {
    const struct {
        const char *settings;
        const char *reason;
    } cases[] = {
        {"ENCRYPT_METHOD DES\nPASS_MAX_LEN 8\n", "no change"},
        {"ENCRYPT_METHOD DES\n", "no change"},
        {"MD5_CRYPT_ENAB no\n", "no change"},
        {"ENCRYPT_METHOD blowfish\n", "no change"},
        {"ENCRYPT_METHOD DES\nPASS_MAX_LEN 9\n", nullptr},
        {"ENCRYPT_METHOD DES\nPASS_MAX_LEN -1\n", nullptr},
        {"ENCRYPT_METHOD SHA512\nPASS_MAX_LEN 8\n", nullptr},
        {"ENCRYPT_METHOD MD5\n", nullptr},
        {"MD5_CRYPT_ENAB yes\n", nullptr},
        {"ENCRYPT_METHOD SHA256\nMD5_CRYPT_ENAB no\n", nullptr},
    };
    for (const auto &c : cases) {
        const ScopedSettings settings(std::string("OBSCURE_CHECKS_ENAB yes\n") + c.settings);
        EXPECT_STREQ(obscure_check("Kx8#mPq2a", "Kx8#mPq2b"), c.reason) << c.settings;
    }
}

TEST(ObscureTest, PrintsTheReasonWithoutNewline) {
    const ScopedSettings settings(kChecksOn);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(obscure("Tr0ub4dor&3", "Tr0ub4dor&3", nullptr));
    EXPECT_TRUE(obscure("Tr0ub4dor&3", "correct Horse 9", nullptr));
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bad password: no change.  ");
}

}  // namespace
