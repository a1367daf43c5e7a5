#pragma once
// Work the runtime's stop must end first, registered by the layers that own such work
// (the HTTP client's transfers), so the runtime itself depends on none of them.
#include <functional>

namespace boost::asio {
class execution_context;
}

namespace vexa::rt {

// Called by every Runtime::shutdown, once for each of its execution contexts, before they stop.
void add_stop_hook(std::function<void(const boost::asio::execution_context&)> hook);

}  // namespace vexa::rt
