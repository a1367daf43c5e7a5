#include "app/app_context.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) { return vexa::run(argc, argv, vexa::built_in_app_context()); }
