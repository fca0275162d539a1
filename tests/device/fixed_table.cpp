// Our fixed table for account_probe.c, in the probe's "fixed ID NAME" form.
#include <cstdio>

#include "platform/android_ids.hpp"

extern "C" void list_fixed_ids(void) {
    for (const auto &fixed : tarvik::platform::fixed_ids())
        std::printf("fixed %u %.*s\n", static_cast<unsigned>(fixed.id),
                    static_cast<int>(fixed.name.size()), fixed.name.data());
}
