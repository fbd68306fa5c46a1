#include "app/api_message.hpp"
#include "app/commands.hpp"
#include "app/model_downloads.hpp"
#include "app/program_main.hpp"

int main(int argc, char** argv) {
  tessaly::app::install_page_commands(tessaly::app::app_services());
  tessaly::app::install_ml_model_downloads(tessaly::app::app_services());
  tessaly::app::app_services().api_message_handler = tessaly::app::make_api_message_handler;
  return tessaly::app::program_main(argc, argv);
}
