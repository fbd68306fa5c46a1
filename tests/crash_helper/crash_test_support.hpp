#pragma once

// What the crash helper's tests share: a temporary home whose XDG variables point inside it, restored
// afterwards.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/env_guard.hpp"
#include "../support/temp_dir.hpp"

namespace tessaly::crash_helper::testing {

using tessaly::testing::EnvGuard;

// A fresh folder; XDG_DATA_HOME = <root>/data, HOME = <root>/home (neither created).
class TempHome {
 public:
  TempHome() {
    env_.set("XDG_DATA_HOME", data().c_str());
    env_.set("HOME", (root_ / "home").c_str());
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path dumps() const { return data() / "Tessaly" / "CrashDumps"; }
  EnvGuard& env() { return env_; }

 private:
  tessaly::testing::TempDir dir_{"tessaly-crash"};
  std::filesystem::path root_ = dir_.path();
  EnvGuard env_;
};

}  // namespace tessaly::crash_helper::testing
