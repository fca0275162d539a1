#pragma once

// Lets tests give the process a login name, which the host stand-in would
// otherwise derive from the real UID as Android does.
namespace tarvik::platform {
// Returns the previous name; null restores the derived one. The text must
// outlive its use.
const char *set_login_name(const char *name);
}  // namespace tarvik::platform
