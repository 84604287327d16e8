// The write routes of alarm records: POST /records and POST /records/:record_id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "clickhouse/client.hpp"
#include "http/request.hpp"

namespace tarnwick {

// Stores a new "pending" record from the body; 201 with the record once the server acknowledged
// it, and only then announced.
boost::asio::awaitable<http::Response> create_record(clickhouse::Client client, http::Request req);

// Stores an operator's action on a record; 204 and the announcement only once the server
// acknowledged the row, else 500 with the failing step's text. For a record that the alarm
// engine's writer still holds, the action waits for its store first, RECORD_STORE_WAIT at most
// (then 500, and nothing stored).
boost::asio::awaitable<http::Response> create_record_action(clickhouse::Client client, http::Request req);

}  // namespace tarnwick
