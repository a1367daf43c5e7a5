#pragma once
// `Result<T>`, `Status` and `fail`: errors are values with a kind and the text the user or the
// log sees.
#include "util/error.hpp"
