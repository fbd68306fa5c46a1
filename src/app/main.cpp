#include "app/commands.hpp"
#include "app/program_main.hpp"

int main(int argc, char** argv) {
  tessaly::app::install_page_commands(tessaly::app::app_services());
  return tessaly::app::program_main(argc, argv);
}
