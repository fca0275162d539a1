#pragma once
// For fuzz targets of readers that open a fixed system path: the link wraps
// fopen (-Wl,--wrap=fopen), and an open of the named path opens the scratch
// file instead. Each run so reads its own input, beside any other run and
// without touching a shared sandbox or, in a build without one, the host.

namespace tarvik::fuzz {

void redirect_to_scratch_file(const char *fixed_path);

}  // namespace tarvik::fuzz
