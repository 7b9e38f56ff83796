// The `zavo` program.
#include "apps/desktop/app/program.hpp"

int main(int argc, char** argv) { return zavo::app::run(argc, argv); }
