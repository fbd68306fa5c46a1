#include "app/run_app.hpp"

#include <cstdio>

#include "core/panic.hpp"

namespace tessaly::app {

int run_app_exit_code() {
  auto outcome = catch_panic([] {
    std::fputs("Tessaly has no window yet; see --help.\n", stdout);
    return 0;
  });
  return outcome ? *outcome : 101;
}

}  // namespace tessaly::app
