#include "lib/run.hpp"

int main(int argc, char** argv) { return vexa::run(argc, argv); }
