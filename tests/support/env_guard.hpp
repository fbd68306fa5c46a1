/*
 * Saves each variable's earlier value before changing it and, on destruction, undoes the changes
 * newest first, so a variable set twice ends as it was before the first set.
 */
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::testing {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // A null `value` removes the variable.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // nullopt marks a variable that was not set, as distinct from one set to empty text.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tessaly::testing
