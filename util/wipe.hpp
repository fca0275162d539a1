#pragma once
// Secrets (passwords, their working copies) are wiped before their memory
// is reused or freed, so that no later reader of the heap finds them.
#include <cstring>

namespace tarvik {

// Overwrites the text with zero bytes in a way the compiler may not drop as
// a dead store, however soon the memory is freed afterwards.
inline void wipe_text(char *text) {
    if (text == nullptr) return;
    std::memset(text, 0, std::strlen(text));
    // The empty asm claims to read the memory, so the stores above are not
    // dead even when the caller frees the text right away.
    __asm__ __volatile__("" : : "r"(text) : "memory");
}

}  // namespace tarvik
