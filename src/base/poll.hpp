// Waiting for a condition that nothing signals: it is looked at again after every short pause.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace tarnwick {

// True as soon as `done()` holds, false once `deadline` has passed without it; `done` is looked at
// first, then after every pause of `every`.
boost::asio::awaitable<bool> poll_until(const std::function<bool()>& done,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::chrono::steady_clock::duration every);

}  // namespace tarnwick
