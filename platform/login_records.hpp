#pragma once

#include <vector>

#include "platform/login_records.h"

// Lets tests give the host's layer a login-record database, which the
// device never has.
namespace tarvik::platform {
// From now on the database holds copies of these records, in this order.
void set_login_records(const std::vector<tarvik_utmp> &records);
// Back to the device's answer: no database at all.
void clear_login_records();
}  // namespace tarvik::platform
