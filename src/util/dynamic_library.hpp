#pragma once
// Functions of a library loaded at run time with dlopen.
#include <dlfcn.h>

namespace vexa {

// Points `fn` at the library's function `name`; false when it has none.
template <typename F>
bool bind_symbol(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace vexa
