#pragma once
// Owner names chosen to collide in subid-check's owner table, which places
// an owner by the low bits of the standard library's string hash.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::bench {

// `count` names whose hash, masked with `mask`, falls below `window`: in a
// table of mask + 1 slots or fewer they all start in its first `window`
// slots. About (mask + 1) / window tries a name.
inline std::vector<std::string> colliding_names(size_t count, uint32_t mask, uint32_t window) {
    std::vector<std::string> names;
    char name[24];
    for (unsigned long trial = 0; names.size() < count; ++trial) {
        const int length = std::snprintf(name, sizeof name, "c%lx", trial);
        const std::string_view text(name, static_cast<size_t>(length));
        if ((static_cast<uint32_t>(std::hash<std::string_view>{}(text)) & mask) < window)
            names.emplace_back(text);
    }
    return names;
}

}  // namespace tarvik::bench
