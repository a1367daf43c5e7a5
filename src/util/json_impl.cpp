// Boost.JSON compiled once for the whole program (it reads the streamed chunks of the
// model services, where nlohmann-json's parser is too slow by a factor of four).
#include <boost/json/src.hpp>
