// Tries the instance lock of the app home given as argument, as a second VEXA would.
// Prints the outcome; exit status 0 when the lock was taken, 3 when refused.
#include <cstdio>

#include "platform/instance_lock.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto lock = vexa::platform::acquire_instance_lock(argv[1]);
  if (!lock) {
    std::printf("%s\n", lock.error().text.c_str());
    return 3;
  }
  std::printf("acquired\n");
  return 0;
}
