// The `zavo` program.
#include "apps/desktop/program/program.hpp"

int main(int argc, char** argv) { return zavo::app::run(argc, argv); }
