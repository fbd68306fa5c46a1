#include "app/program_main.hpp"

int main(int argc, char** argv) { return tessaly::app::program_main(argc, argv); }
