// Setting strings for new passwords, checked against the real crypt library.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tarvik/hostdb.h"
#include "tarvik/util.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

namespace {

using tarvik::test::LogCapture;
using tarvik::test::ScopedSettings;

constexpr std::string_view kSaltAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string make_salt(const char *meth, std::optional<int32_t> rounds = std::nullopt) {
    return crypt_make_salt(meth, rounds ? &*rounds : nullptr);
}

// The salt that follows `head` (prefix and rounds field) in a setting.
void expect_salt_after(const std::string &setting, std::string_view head, size_t size) {
    ASSERT_EQ(setting.substr(0, head.size()), head) << setting;
    const std::string salt = setting.substr(head.size());
    EXPECT_EQ(salt.size(), size) << setting;
    EXPECT_EQ(salt.find_first_not_of(kSaltAlphabet), std::string::npos) << setting;
}

// crypt takes the setting, hashes with the method asked for, and the hash
// serves as the salt that reproduces it.
void expect_crypt_accepts(const std::string &setting, std::string_view head) {
    const char *hashed = pw_encrypt("correct horse", setting.c_str());
    ASSERT_NE(hashed, nullptr) << setting;
    const std::string hash = hashed;
    if (head.empty()) {
        // DES: two salt characters, then 11 for each 8 characters of the
        // password (libxcrypt hashes a password longer than 8 block by
        // block when the setting is longer than the classic two).
        EXPECT_EQ(hash.size(), 2u + 2 * 11) << hash;
        EXPECT_EQ(hash.substr(0, 2), setting.substr(0, 2)) << hash;
    } else {
        EXPECT_EQ(hash.substr(0, setting.size() + 1), setting + "$") << hash;
    }
    EXPECT_STREQ(pw_encrypt("correct horse", hash.c_str()), hash.c_str());
    EXPECT_STRNE(pw_encrypt("correct horsE", hash.c_str()), hash.c_str());
}

struct MethodCase {
    const char *meth;
    std::optional<int32_t> rounds;
    const char *settings;
    const char *head;
    size_t salt_size;
};

TEST(CryptMakeSaltTest, EverySettingHashesWithTheMethodAskedFor) {
    const MethodCase cases[] = {
        {"MD5", std::nullopt, "", "$1$", 8},
        {"SHA256", std::nullopt, "", "$5$", 16},
        {"SHA512", std::nullopt, "", "$6$", 16},
        {"SHA512", 0, "", "$6$", 16},
        {"SHA256", 5000, "", "$5$", 16},
        {"SHA256", 500, "", "$5$rounds=1000$", 16},
        {"SHA512", 1000, "", "$6$rounds=1000$", 16},
        // The caller's count wins over the site's bounds.
        {"SHA512", 20000, "SHA_CRYPT_MIN_ROUNDS 30000\n", "$6$rounds=20000$", 16},
        {"SHA256", std::nullopt, "SHA_CRYPT_MAX_ROUNDS 20000\n", "$5$rounds=20000$", 16},
        {"SHA512", std::nullopt, "SHA_CRYPT_MIN_ROUNDS 20000\n", "$6$rounds=20000$", 16},
        {"SHA512", std::nullopt, "SHA_CRYPT_MIN_ROUNDS 10000\nSHA_CRYPT_MAX_ROUNDS 5000\n",
         "$6$rounds=10000$", 16},
        {"SHA512", std::nullopt, "SHA_CRYPT_MIN_ROUNDS 5000\nSHA_CRYPT_MAX_ROUNDS 5000\n", "$6$",
         16},
        {"SHA256", std::nullopt, "SHA_CRYPT_MIN_ROUNDS 10\nSHA_CRYPT_MAX_ROUNDS 999\n",
         "$5$rounds=1000$", 16},
        {"DES", std::nullopt, "", "", 44},
        {nullptr, std::nullopt, "", "", 44},
        {nullptr, std::nullopt, "MD5_CRYPT_ENAB yes\n", "$1$", 8},
        {nullptr, std::nullopt, "ENCRYPT_METHOD SHA512\nMD5_CRYPT_ENAB yes\n", "$6$", 16},
        {nullptr, std::nullopt, "ENCRYPT_METHOD SHA256\nSHA_CRYPT_MAX_ROUNDS 2000\n",
         "$5$rounds=2000$", 16},
        {nullptr, std::nullopt, "ENCRYPT_METHOD DES\nMD5_CRYPT_ENAB yes\n", "", 44},
    };
    for (const MethodCase &c : cases) {
        SCOPED_TRACE(std::string(c.meth != nullptr ? c.meth : "(settings)") + " " + c.settings);
        const ScopedSettings settings(c.settings);
        LogCapture log;
        const std::string setting = make_salt(c.meth, c.rounds);
        expect_salt_after(setting, c.head, c.salt_size);
        expect_crypt_accepts(setting, c.head);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(CryptMakeSaltTest, CallersRoundsAreClampedAsUnsignedNumbers) {
    const struct {
        int32_t rounds;
        const char *head;
    } cases[] = {
        {1, "$6$rounds=1000$"},
        {999, "$6$rounds=1000$"},
        {999999999, "$6$rounds=999999999$"},
        {INT32_MAX, "$6$rounds=999999999$"},
        // A negative count is a huge one: the most expensive, never the cheapest.
        {-5, "$6$rounds=999999999$"},
        {INT32_MIN, "$6$rounds=999999999$"},
    };
    for (const auto &c : cases) expect_salt_after(make_salt("SHA512", c.rounds), c.head, 16);
}

// Hashing with the largest count takes minutes, so this only sees crypt
// set to work: a setting that it refuses comes back at once.
TEST(CryptMakeSaltTest, CryptStartsHashingWithTheLargestRounds) {
    using namespace std::chrono_literals;
    for (const char *meth : {"SHA256", "SHA512"}) {
        const std::string setting = make_salt(meth, 999999999);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(pw_encrypt("pw", setting.c_str()) != nullptr ? 0 : 1);
        std::this_thread::sleep_for(300ms);
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << setting << " was refused by crypt";
        }
    }
}

// The site's bounds as rounds, drawn `draws` times.
std::set<std::string> drawn_rounds(const std::string &settings, int draws) {
    const ScopedSettings scoped(settings);
    std::set<std::string> fields;
    for (int i = 0; i < draws; ++i) {
        const std::string setting = make_salt("SHA512");
        fields.insert(setting.substr(0, setting.size() - 16));
    }
    return fields;
}

TEST(CryptMakeSaltTest, RoundsAreDrawnBetweenTheSiteBounds) {
    EXPECT_EQ(drawn_rounds("SHA_CRYPT_MIN_ROUNDS 1000\nSHA_CRYPT_MAX_ROUNDS 1003\n", 200),
              (std::set<std::string>{"$6$rounds=1000$", "$6$rounds=1001$", "$6$rounds=1002$",
                                     "$6$rounds=1003$"}));
}

// A site may write any long as a bound; the arithmetic of the draw must
// not overflow (the sanitizer build stops on it) and the result is the
// largest count, as for any count out of range.
TEST(CryptMakeSaltTest, ExtremeSiteBoundsGiveTheLargestRounds) {
    const std::string most = std::to_string(LONG_MAX), least = std::to_string(LONG_MIN);
    const std::pair<std::string, std::string> bounds[] = {
        {least, most}, {"-2", most}, {most, most}, {"1000", most}, {least, least}, {least, "-2"},
    };
    for (const auto &[min, max] : bounds) {
        EXPECT_EQ(drawn_rounds(
                      "SHA_CRYPT_MIN_ROUNDS " + min + "\nSHA_CRYPT_MAX_ROUNDS " + max + "\n", 20),
                  std::set<std::string>{"$6$rounds=999999999$"})
            << min << ".." << max;
    }
}

TEST(CryptMakeSaltTest, UnknownMethodsAreReportedAndGiveDes) {
    for (const char *meth : {"md5", "blowfish", ""}) {
        LogCapture log;
        expect_salt_after(make_salt(meth), "", 44);
        EXPECT_EQ(log.text(), std::string("Invalid ENCRYPT_METHOD value: '") + meth +
                                  "'.\nDefaulting to DES.\n");
    }
    const ScopedSettings settings("ENCRYPT_METHOD sha512\n");
    LogCapture log;
    expect_salt_after(make_salt(nullptr), "", 44);
    EXPECT_EQ(log.text(), "Invalid ENCRYPT_METHOD value: 'sha512'.\nDefaulting to DES.\n");
}

TEST(GensaltTest, GivesFreshSaltsOfTheSizeAsked) {
    for (size_t size : {MIN_SALT_SIZE, 16, 31, MAX_SALT_SIZE}) {
        std::set<std::string> salts;
        for (int i = 0; i < 50; ++i) {
            const std::string salt = gensalt(size);
            ASSERT_EQ(salt.size(), size);
            EXPECT_EQ(salt.find_first_not_of(kSaltAlphabet), std::string::npos) << salt;
            salts.insert(salt);
        }
        EXPECT_EQ(salts.size(), 50u) << "repeated salts of size " << size;
    }
}

TEST(GensaltTest, SizesOutsideTheLimitsAreProgrammingErrors) {
    for (size_t size : {0, MIN_SALT_SIZE - 1, MAX_SALT_SIZE + 1})
        EXPECT_DEATH(gensalt(size), "Assertion `salt_size >= MIN_SALT_SIZE") << size;
}

TEST(PwEncryptTest, RefusedSettingsGiveNull) {
    EXPECT_EQ(pw_encrypt("pw", "$6$rounds=abc$saltsalt"), nullptr);
    EXPECT_EQ(pw_encrypt("pw", "$9$unknown"), nullptr);
    EXPECT_EQ(pw_encrypt(nullptr, "ab"), nullptr);
}

}  // namespace
