#pragma once
// The task type of async code, without the runtime behind it: a header that only declares
// coroutines includes this one. The runtime (util/runtime.hpp: executors, pools, races,
// channels) is for the units that spawn, race or own executors.
#include <boost/asio/awaitable.hpp>

namespace vexa::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace vexa::rt
