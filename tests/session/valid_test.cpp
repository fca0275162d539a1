// valid() with its hashing observed. This program brings its own
// pw_encrypt, which the library calls by name in place of libacctcore's;
// it records each call and hashes with the real crypt library.
#include <crypt.h>
#include <pwd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/session.h"

namespace {

struct Hashing {
    std::string clear;
    std::string salt;
    bool hashed;
};
std::vector<Hashing> g_hashings;
crypt_data g_work;

}  // namespace

extern "C" char *pw_encrypt(const char *clear, const char *salt) {
    char *hash = crypt_rn(clear, salt, &g_work, sizeof g_work);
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

TEST(ValidTest, ComparesWithTheRecordAndHashesForUnknownUsersToo) {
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
        // An unknown user costs a real hash with one fixed classic salt.
        EXPECT_TRUE(g_hashings[0].hashed);
        EXPECT_EQ(g_hashings[0].salt.size(), 2u);
        if (decoy.empty()) decoy = g_hashings[0].salt;
        EXPECT_EQ(g_hashings[0].salt, decoy);
    }
}

}  // namespace
