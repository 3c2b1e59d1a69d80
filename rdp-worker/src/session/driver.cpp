#include "session/driver.hpp"

namespace worker {

// The session itself is still to come; until then the worker ends at once.
boost::asio::awaitable<void> worker_main(Runtime&) {
    co_return;
}

}  // namespace worker
