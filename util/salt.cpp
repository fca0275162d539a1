// Setting strings for crypt(): a method prefix, for the SHA methods an
// optional rounds field, and a fresh random salt.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/util.h"
#include "util/check.hpp"
#include "util/crypt_method.hpp"

namespace {

// crypt() uses this many rounds when the setting has no rounds field, so
// the field is left out for it: the setting stays readable by every crypt.
constexpr uint64_t kDefaultRounds = 5000;
constexpr uint64_t kMinRounds = 1000;
constexpr uint64_t kMaxRounds = 999999999;
// "rounds=999999999$": the longest field a clamped count gives.
constexpr size_t kRoundsFieldMax = 17;
constexpr size_t kSaltBufferSize = 50;
constexpr size_t kDesSaltSize = 44;

// The alphabet of l64a, which crypt() takes for salts of every method.
constexpr char kSaltAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kBitsPerChar = 6;
constexpr uint32_t kCharMask = 0x3f;

struct Method {
    const char *name;
    const char *prefix;
    bool has_rounds;
    size_t salt_size;
};

constexpr Method kMethods[] = {
    {"MD5", "$1$", false, 8},
    {"SHA256", "$5$", true, 16},
    {"SHA512", "$6$", true, 16},
    {"DES", "", false, kDesSaltSize},
};

char g_setting[GENSALT_SETTING_SIZE];
char g_salt[kSaltBufferSize];

// 31 random bits, taken as the low bits of 64 random ones.
uint32_t random_31_bits() {
    uint64_t bits = 0;
    arc4random_buf(&bits, sizeof bits);
    return static_cast<uint32_t>(bits & 0x7fffffff);
}

// 31 random bits in the way l64a writes a number: low six bits first, no
// characters for high zero bits (so 0 to 6 characters).
void append_salt_piece(char *salt, size_t &length) {
    for (uint32_t bits = random_31_bits(); bits != 0; bits >>= kBitsPerChar)
        salt[length++] = kSaltAlphabet[bits & kCharMask];
}

// A random number in [min, max], leaning slightly towards max. The terms
// max + 1 and max - min + 1 overflow a long for extreme settings (a site
// may write any long), so the arithmetic is in doubles, and a result that
// does not convert back lands on max like any other stray result.
long random_between(long min, long max) {
    const double r = random_31_bits() / 2147483647.0;
    const double span = (static_cast<double>(max) - static_cast<double>(min)) + 1.0;
    const double pick = (static_cast<double>(max) + 1.0) - r * span;
    constexpr double kLongLimit = 9223372036854775808.0;  // 2^63
    if (!(pick < kLongLimit && pick >= -kLongLimit)) return max;
    const long rounds = static_cast<long>(pick);
    return rounds < min || rounds > max ? max : rounds;
}

// The site's SHA_CRYPT_MIN_ROUNDS and SHA_CRYPT_MAX_ROUNDS, with a missing
// bound taking the other's value and a maximum below the minimum raised
// to it; nothing when neither is set.
struct RoundsRange {
    long min;
    long max;
};

std::optional<RoundsRange> configured_range() {
    long min = getdef_long("SHA_CRYPT_MIN_ROUNDS", -1);
    long max = getdef_long("SHA_CRYPT_MAX_ROUNDS", -1);
    if (min == -1 && max == -1) return std::nullopt;
    // One bound alone fixes the count.
    if (min == -1) min = max;
    if (max == -1) max = min;
    if (min > max) max = min;
    return RoundsRange{min, max};
}

long configured_rounds() {
    const std::optional<RoundsRange> range = configured_range();
    return range ? random_between(range->min, range->max) : kDefaultRounds;
}

// The middle of the range: of the hashes made at a site whose counts are
// positive, half cost less and half cost more. The difference is taken unsigned, as a long cannot
// hold it for the widest ranges; half of it always fits.
long middle_rounds() {
    const std::optional<RoundsRange> range = configured_range();
    if (!range) return kDefaultRounds;
    const unsigned long width =
        static_cast<unsigned long>(range->max) - static_cast<unsigned long>(range->min);
    return range->min + static_cast<long>(width / 2);
}

// Unsigned on purpose: a negative count is taken as a huge one, and so as
// the most expensive setting rather than the cheapest.
uint64_t clamp_rounds(long rounds) {
    return std::clamp(static_cast<uint64_t>(rounds), kMinRounds, kMaxRounds);
}

const Method *find_method(const char *name) {
    for (const Method &method : kMethods)
        if (std::strcmp(method.name, name) == 0) return &method;
    return nullptr;
}

// What precedes the salt: the method's prefix and, for the SHA methods,
// the rounds field with the count that pick_rounds() gives.
template <typename PickRounds>
void write_setting_head(char *setting, const Method &method, PickRounds pick_rounds) {
    std::strcpy(setting, method.prefix);
    if (method.has_rounds) SHA_salt_rounds_to_buf(setting, pick_rounds());
}

}  // namespace

namespace tarvik::util {

const char *configured_crypt_method() {
    const char *method = getdef_str("ENCRYPT_METHOD");
    if (method != nullptr) return method;
    return getdef_bool("MD5_CRYPT_ENAB") ? "MD5" : "DES";
}

std::string configured_setting_with_salt(std::string_view salt) {
    const Method *method = find_method(configured_crypt_method());
    if (method == nullptr) method = find_method("DES");
    char head[GENSALT_SETTING_SIZE] = "";
    write_setting_head(head, *method, [] { return clamp_rounds(middle_rounds()); });
    return head + std::string(salt.substr(0, method->salt_size));
}

}  // namespace tarvik::util

extern "C" uint64_t SHA_pick_salt_rounds(const void *arg) {
    long rounds = 0;
    if (arg != nullptr) {
        const int32_t preferred = *static_cast<const int32_t *>(arg);
        rounds = preferred == 0 ? kDefaultRounds : preferred;
    } else {
        rounds = configured_rounds();
    }
    return clamp_rounds(rounds);
}

extern "C" void SHA_salt_rounds_to_buf(char *buf, uint64_t rounds) {
    if (rounds == kDefaultRounds) return;
    const size_t used = std::strlen(buf);
    TARVIK_CHECK(used + kRoundsFieldMax < GENSALT_SETTING_SIZE);
    std::snprintf(buf + used, kRoundsFieldMax + 1, "rounds=%lu$",
                  static_cast<unsigned long>(rounds));
}

extern "C" const char *gensalt(size_t salt_size) {
    std::memset(g_salt, 0, sizeof g_salt);
    TARVIK_CHECK(salt_size >= MIN_SALT_SIZE && salt_size <= MAX_SALT_SIZE);
    size_t length = 0;
    // A piece has at most 6 characters, so even the longest salt stops
    // short of the buffer's end: 43 + 6 < 50.
    do {
        append_salt_piece(g_salt, length);
    } while (length < salt_size);
    g_salt[salt_size] = '\0';
    return g_salt;
}

extern "C" const char *crypt_make_salt(const char *meth, const void *arg) {
    std::memset(g_setting, 0, sizeof g_setting);
    const char *name = meth != nullptr ? meth : tarvik::util::configured_crypt_method();
    const Method *method = find_method(name);
    if (method == nullptr) {
        std::fprintf(tarvik_logfd,
                     tarvik_gettext("Invalid ENCRYPT_METHOD value: '%s'.\nDefaulting to DES.\n"),
                     name);
        method = find_method("DES");
    }
    write_setting_head(g_setting, *method, [arg] { return SHA_pick_salt_rounds(arg); });
    const size_t used = std::strlen(g_setting);
    TARVIK_CHECK(used + method->salt_size < GENSALT_SETTING_SIZE);
    std::strncat(g_setting, gensalt(method->salt_size), GENSALT_SETTING_SIZE - 1 - used);
    return g_setting;
}
