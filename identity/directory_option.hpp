#pragma once

// What the root and prefix options share: finding the option's directory
// among the program's arguments, and giving up set-ID privileges.
namespace tarvik::identity {

// Bad command lines end the program with this status; refusals with 1.
inline constexpr int kUsageStatus = 3;

// The directory named by `long_opt` ("--root" or "--prefix"), by
// `long_opt`= followed by the directory, or by short_opt, or null when the
// arguments name none. A repeated option or a missing directory ends the
// program with status 3. The arguments are left as they are.
const char *find_directory_option(const char *long_opt, const char *short_opt, int argc,
                                  char **argv);

// Real and effective IDs set to the real ones, the group first while we may
// still change it; ends the program with status 1 when that fails.
void drop_to_real_ids();

}  // namespace tarvik::identity
