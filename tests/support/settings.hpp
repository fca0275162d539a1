#pragma once

#include <string>

#include "tarvik/getdef.h"
#include "tests/support/fixtures.hpp"

namespace tarvik::test {

// The settings reader sees `lines` as its file while the object lives, and
// no settings at all afterwards.
class ScopedSettings {
  public:
    explicit ScopedSettings(const std::string &lines = "") {
        write_file(dir_ / "login.defs", lines);
        setdef_config_file((dir_ / "login.defs").c_str());
    }
    ~ScopedSettings() { setdef_config_file((dir_ / "absent").c_str()); }
    ScopedSettings(const ScopedSettings &) = delete;
    ScopedSettings &operator=(const ScopedSettings &) = delete;

  private:
    TempDir dir_;
};

}  // namespace tarvik::test
