// Checks that a new password is not trivially derived from the old one.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/util.h"
#include "util/crypt_method.hpp"
#include "util/wipe.hpp"

namespace {

// Below this length a new password that shares most characters with the
// old one is refused; longer ones are considered hard enough regardless.
constexpr size_t kSimilarityLengthLimit = 8;
constexpr size_t kCharacterClasses = 4;
constexpr int kDefaultMaxLength = 8;

// A working copy of a password, wiped before its memory goes back.
class Scratch {
  public:
    explicit Scratch(char *text) : text_(text) {}
    ~Scratch() {
        tarvik::wipe_text(text_);
        xfree(text_);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    char *get() const { return text_; }

  private:
    char *text_;
};

Scratch lower_copy(const char *text) {
    char *copy = xstrdup(text);
    for (char *c = copy; *c != '\0'; ++c)
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return Scratch(copy);
}

Scratch doubled(const char *text) {
    const size_t length = std::strlen(text);
    char *twice = static_cast<char *>(xmalloc(2 * length + 1));
    std::memcpy(twice, text, length);
    std::memcpy(twice + length, text, length + 1);
    return Scratch(twice);
}

bool is_palindrome(std::string_view text) {
    for (size_t i = 0, n = text.size(); i < n / 2; ++i)
        if (text[i] != text[n - 1 - i]) return false;
    return true;
}

// More than half of the old characters, position by position, appear
// somewhere in the new password.
bool is_similar(const char *old, const char *newpw) {
    if (std::strlen(newpw) >= kSimilarityLengthLimit) return false;
    size_t compared = 0, shared = 0;
    for (; old[compared] != '\0' && newpw[compared] != '\0'; ++compared)
        if (std::strchr(newpw, old[compared]) != nullptr) ++shared;
    return compared < 2 * shared;
}

size_t character_class(unsigned char c) {
    if (std::isdigit(c)) return 0;
    if (std::isupper(c)) return 1;
    if (std::islower(c)) return 2;
    return 3;
}

// Each class of characters used makes up for one character of length:
// one class needs 8 characters, all four need 5.
bool is_simple(const char *newpw) {
    bool present[kCharacterClasses] = {};
    size_t length = 0;
    for (const char *c = newpw; *c != '\0'; ++c, ++length)
        present[character_class(static_cast<unsigned char>(*c))] = true;
    size_t classes = 0;
    for (bool used : present) classes += used ? 1 : 0;
    return length < 9 - classes;
}

// Copies text, cut to at most max_length characters.
Scratch truncated_copy(const char *text, size_t max_length) {
    char *copy = xstrdup(text);
    if (std::strlen(copy) > max_length) copy[max_length] = '\0';
    return Scratch(copy);
}

// Methods that hash every character of a password; the others (DES) use
// only the first few, so the checks must also hold for those.
bool hashes_whole_password(const char *method) {
    for (const char *whole : {"MD5", "SHA256", "SHA512"})
        if (std::strcmp(method, whole) == 0) return true;
    return false;
}

}  // namespace

extern "C" const char *password_weakness(const char *old, const char *newpw) {
    if (std::strcmp(newpw, old) == 0) return tarvik_gettext("no change");
    const Scratch new_lower = lower_copy(newpw);
    const Scratch old_lower = lower_copy(old);
    // A rotation of the old password, or any part of it, lies inside the
    // old password written twice.
    const Scratch old_twice = doubled(old_lower.get());
    if (is_palindrome(new_lower.get())) return tarvik_gettext("a palindrome");
    if (std::strcmp(new_lower.get(), old_lower.get()) == 0)
        return tarvik_gettext("case changes only");
    if (is_similar(old_lower.get(), new_lower.get())) return tarvik_gettext("too similar");
    if (is_simple(newpw)) return tarvik_gettext("too simple");
    if (std::strstr(old_twice.get(), new_lower.get()) != nullptr) return tarvik_gettext("rotated");
    return nullptr;
}

extern "C" const char *obscure_check(const char *old, const char *newpw) {
    // Unsigned on purpose: a negative minimum refuses every password
    // rather than none.
    const auto min_length = static_cast<size_t>(getdef_num("PASS_MIN_LEN", 0));
    if (std::strlen(newpw) < min_length) return tarvik_gettext("too short");
    if (!getdef_bool("OBSCURE_CHECKS_ENAB")) return nullptr;
    if (const char *reason = password_weakness(old, newpw)) return reason;
    if (hashes_whole_password(tarvik::util::configured_crypt_method())) return nullptr;

    // Unsigned again: a negative maximum never truncates.
    const auto max_length = static_cast<size_t>(getdef_num("PASS_MAX_LEN", kDefaultMaxLength));
    if (std::strlen(old) <= max_length && std::strlen(newpw) <= max_length) return nullptr;
    const Scratch old_hashed = truncated_copy(old, max_length);
    const Scratch new_hashed = truncated_copy(newpw, max_length);
    return password_weakness(old_hashed.get(), new_hashed.get());
}

extern "C" bool obscure(const char *old, const char *newpw, const struct passwd * /*pwdp*/) {
    const char *reason = obscure_check(old, newpw);
    if (reason == nullptr) return true;
    std::printf(tarvik_gettext("Bad password: %s.  "), reason);
    return false;
}
