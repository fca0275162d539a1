#pragma once

// A group named by its number: the whole text in decimal, within the 32-bit
// IDs. Anything else (a name, or a number no GID can hold) is looked up as a
// name.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace tarvik::identity {

inline std::optional<gid_t> gid_from_text(const char *text) {
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno == ERANGE || value < 0 || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<gid_t>(value);
}

}  // namespace tarvik::identity
