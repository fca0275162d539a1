/*
 * Sends an fopen of one registered path to the scratch file and passes other opens on unchanged.
 */
#include "tests/fuzz/fixed_file.hpp"

#include <cstdio>
#include <cstring>

#include "tests/fuzz/fuzz_support.hpp"

namespace {

// Only the pointer is kept, so the string must outlive later opens; null redirects nothing.
const char *redirected_path = nullptr;

}  // namespace

void tarvik::fuzz::redirect_to_scratch_file(const char *fixed_path) {
    redirected_path = fixed_path;
}

extern "C" FILE *__real_fopen(const char *path, const char *mode);

extern "C" FILE *__wrap_fopen(const char *path, const char *mode) {
    if (redirected_path != nullptr && path != nullptr && std::strcmp(path, redirected_path) == 0)
        path = tarvik::fuzz::scratch_file().c_str();
    return __real_fopen(path, mode);
}
