#pragma once

// The wait between the tries of lckpwdf. Tests replace it to check the
// schedule without sleeping; nothing else may change it.
namespace tarvik::shadowdb {

using LockWait = void (*)(unsigned seconds);
// Returns the previous wait.
LockWait set_lckpwdf_wait(LockWait wait);

}  // namespace tarvik::shadowdb
