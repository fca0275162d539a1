// valid() with its hashing observed. This program brings its own
// pw_encrypt, which the library calls by name in place of libacctcore's;
// it records each call and hashes with the real crypt library.
#include <crypt.h>
#include <pwd.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

namespace {

using tarvik::test::LogCapture;
using tarvik::test::ScopedSettings;

struct Hashing {
    std::string clear;
    std::string salt;
    bool hashed;
};
std::vector<Hashing> g_hashings;
crypt_data g_work;
// Set where only the setting matters and hashing with it would take
// minutes.
bool g_record_only = false;

}  // namespace

extern "C" char *pw_encrypt(const char *clear, const char *salt) {
    char *hash = g_record_only ? nullptr : crypt_rn(clear, salt, &g_work, sizeof g_work);
    g_hashings.push_back({clear, salt, hash != nullptr});
    return hash;
}

namespace {

const std::string &right_hash() {
    static const std::string hash =
        crypt_rn("right", "$5$0123456789abcdef", &g_work, sizeof g_work);
    return hash;
}

constexpr const char *kDecoy = "decoy";
constexpr std::string_view kSaltAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

TEST(ValidTest, ComparesWithTheRecordAndHashesForUnknownUsersToo) {
    const ScopedSettings settings;
    const std::string refused = "$6$rounds=abc$salt";
    const struct {
        const char *password;
        const char *name;
        const char *stored;
        bool valid;
        const char *salt;  // null: no hashing
    } cases[] = {
        {"", "alice", "", true, nullptr},
        {"x", "alice", "", false, nullptr},
        {"", "alice", nullptr, true, nullptr},
        {"right", "alice", right_hash().c_str(), true, right_hash().c_str()},
        {"wrong", "alice", right_hash().c_str(), false, right_hash().c_str()},
        {"right", "alice", refused.c_str(), false, refused.c_str()},
        {"right", nullptr, right_hash().c_str(), false, kDecoy},
        {"", nullptr, "", false, kDecoy},
        {"right", nullptr, nullptr, false, kDecoy},
    };
    std::string decoy;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.password) + " for " + (c.name ? c.name : "(unknown)"));
        passwd record{};
        record.pw_name = const_cast<char *>(c.name);
        record.pw_passwd = const_cast<char *>(c.stored);
        g_hashings.clear();
        EXPECT_EQ(valid(c.password, &record), c.valid);
        if (c.salt == nullptr) {
            EXPECT_TRUE(g_hashings.empty());
            continue;
        }
        ASSERT_EQ(g_hashings.size(), 1u);
        EXPECT_EQ(g_hashings[0].clear, c.password);
        if (c.salt != kDecoy) {
            EXPECT_EQ(g_hashings[0].salt, c.salt);
            continue;
        }
        // An unknown user costs a real hash with one fixed salt.
        EXPECT_TRUE(g_hashings[0].hashed);
        if (decoy.empty()) decoy = g_hashings[0].salt;
        EXPECT_EQ(g_hashings[0].salt, decoy);
    }
}

// A known user's hash was made with the site's method and rounds; the
// decoy for an unknown user must be as costly, or the time of a refusal
// tells which names exist.
TEST(ValidTest, UnknownUserIsHashedWithTheSitesMethodAndRounds) {
    const struct {
        const char *settings;
        const char *head;  // before the salt
        size_t salt_size;
    } cases[] = {
        {"", "", 44},
        {"MD5_CRYPT_ENAB yes\n", "$1$", 8},
        {"ENCRYPT_METHOD SHA256\n", "$5$", 16},
        {"ENCRYPT_METHOD SHA512\nSHA_CRYPT_MIN_ROUNDS 20000\nSHA_CRYPT_MAX_ROUNDS 20000\n",
         "$6$rounds=20000$", 16},
        {"ENCRYPT_METHOD SHA256\nSHA_CRYPT_MAX_ROUNDS 1000\n", "$5$rounds=1000$", 16},
        // A method salt making does not know falls back to DES, as there.
        {"ENCRYPT_METHOD yescrypt\n", "", 44},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        const ScopedSettings settings(c.settings);
        LogCapture log;
        passwd unknown{};
        g_hashings.clear();
        EXPECT_FALSE(valid("guess", &unknown));
        EXPECT_FALSE(valid("guess", &unknown));
        ASSERT_EQ(g_hashings.size(), 2u);
        const std::string &setting = g_hashings[0].salt;
        EXPECT_TRUE(g_hashings[0].hashed) << setting;
        ASSERT_EQ(setting.substr(0, std::strlen(c.head)), c.head) << setting;
        const std::string salt = setting.substr(std::strlen(c.head));
        EXPECT_EQ(salt.size(), c.salt_size) << setting;
        EXPECT_EQ(salt.find_first_not_of(kSaltAlphabet), std::string::npos) << setting;
        EXPECT_EQ(g_hashings[1].salt, setting) << "the salt is not fixed";
        EXPECT_EQ(log.text(), "");
    }
}

// Known users' hashes cost each the same every time; a decoy whose rounds
// were drawn afresh on each call would cost something else each time and
// give unknown names away. Its count is the middle of the site's range.
TEST(ValidTest, DecoyRoundsAreTheSameOnEveryCall) {
    const std::string most = std::to_string(LONG_MAX), least = std::to_string(LONG_MIN);
    const struct {
        std::string min, max;
        const char *head;
    } cases[] = {
        {"1000", "3000", "$6$rounds=2000$"},
        {"1000", "999999", "$6$rounds=500499$"},
        {"10000", "5000", "$6$rounds=10000$"},
        {"", "20000", "$6$rounds=20000$"},
        {"4000", "6000", "$6$"},
        {"10", "999", "$6$rounds=1000$"},
        // The widest ranges must not overflow, and clamp as drawn counts do.
        {least, most, "$6$rounds=999999999$"},
        {"1000", most, "$6$rounds=999999999$"},
    };
    g_record_only = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.min + ".." + c.max);
        std::string settings = "ENCRYPT_METHOD SHA512\n";
        if (!c.min.empty()) settings += "SHA_CRYPT_MIN_ROUNDS " + c.min + "\n";
        settings += "SHA_CRYPT_MAX_ROUNDS " + c.max + "\n";
        const ScopedSettings scoped(settings);
        passwd unknown{};
        g_hashings.clear();
        for (int i = 0; i < 8; ++i) EXPECT_FALSE(valid("guess", &unknown));
        ASSERT_EQ(g_hashings.size(), 8u);
        const std::string &setting = g_hashings[0].salt;
        EXPECT_EQ(setting.substr(0, setting.size() - 16), c.head);
        for (const Hashing &hashing : g_hashings) EXPECT_EQ(hashing.salt, setting);
    }
    g_record_only = false;
}

}  // namespace
