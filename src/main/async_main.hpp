// The main task: the start-up steps in their fixed order, then HTTP serving.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tarnwick {

// Runs on the main thread; `workers` is the executor of the worker pool on which every task
// it starts runs, except the MQTT client and its receive task, which run on `receiver`: reports
// are handled strictly one after another, and on a thread of their own each Redis reply resumes
// the task where it waits instead of waking another thread of the pool.
boost::asio::awaitable<Result<void>> async_main(boost::asio::any_io_executor workers,
                                                boost::asio::any_io_executor receiver);

}  // namespace tarnwick
