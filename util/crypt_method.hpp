#pragma once
// The password hashing method the site asks for, shared by salt making and
// the password checks that depend on how much of a password is hashed.

#include <string>
#include <string_view>

namespace tarvik::util {

// ENCRYPT_METHOD; when unset, "MD5" if MD5_CRYPT_ENAB is on, else "DES".
const char *configured_crypt_method();

// A crypt() setting for the site's method and rounds, as crypt_make_salt
// makes one, but around `salt` (cut to the method's salt length) instead of
// a random salt: hashing with it costs what hashing a password set now
// costs. An unknown method is taken as DES, without crypt_make_salt's
// message.
std::string configured_setting_with_salt(std::string_view salt);

}  // namespace tarvik::util
