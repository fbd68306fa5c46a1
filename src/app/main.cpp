/*
 * Hands the command line and the program's services to `program_main`, whose result is the exit
 * code.
 */
#include "app/program_main.hpp"
#include "app/services.hpp"

int main(int argc, char** argv) { return tessaly::app::program_main(argc, argv, tessaly::app::program_services()); }
