#pragma once
// The password hashing method the site asks for, shared by salt making and
// the password checks that depend on how much of a password is hashed.

namespace tarvik::util {

// ENCRYPT_METHOD; when unset, "MD5" if MD5_CRYPT_ENAB is on, else "DES".
const char *configured_crypt_method();

}  // namespace tarvik::util
