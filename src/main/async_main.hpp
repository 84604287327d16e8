// The main task: the start-up steps in their fixed order, then HTTP serving.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tarnwick {

// Runs on the main thread; `workers` is the executor of the worker pool on which every task
// it starts runs.
boost::asio::awaitable<Result<void>> async_main(boost::asio::any_io_executor workers);

}  // namespace tarnwick
