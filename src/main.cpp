/*
 * Passes the arguments and built-in app context to vexa::run.
 */
#include "app/app_context.hpp"
#include "startup/run.hpp"

int main(int argc, char** argv) { return vexa::run(argc, argv, vexa::built_in_app_context()); }
