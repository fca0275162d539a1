#pragma once
// The password hashing method the site asks for, shared by salt making and
// the password checks that depend on how much of a password is hashed.

#include <string>
#include <string_view>

namespace tarvik::util {

// ENCRYPT_METHOD; when unset, "MD5" if MD5_CRYPT_ENAB is on, else "DES".
const char *configured_crypt_method();

// A crypt() setting for the site's method, around `salt` (cut to the
// method's salt length) instead of a random salt, and for the SHA methods
// with a fixed count in place of a random draw: the middle of the site's
// rounds range, clamped as crypt_make_salt clamps. Every hash with it
// costs the same, about what a password set at the site costs. An unknown
// method is taken as DES, without crypt_make_salt's message.
std::string configured_setting_with_salt(std::string_view salt);

}  // namespace tarvik::util
