// Live events: the process-wide channel, its three producers and the GET /web-sse stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "web_sse/broadcast.hpp"

namespace tarnwick::web_sse {

inline constexpr std::size_t SSE_CAPACITY = 100;  // the ring rounds it up to 128
inline constexpr std::chrono::seconds SSE_KEEP_ALIVE{15};

// Created on first use, from any thread; lives until the process ends and is never closed.
Broadcast& SSE_SENDER();

// The live message: {"data":<data_json>,"type":"<type>"}. `data_json` is the payload's compact
// JSON in its value-tree form (object members sorted by key).
std::string live_message(std::string_view type, std::string_view data_json);

// Producers: never wait, never fail; the message is dropped when no client listens.
// Each takes the compact value-tree JSON of its payload (an AlarmRecord, an AlarmAction, the
// list of Alarm rules as received).
void notify_new_alarm_record(std::string record_json);
void notify_new_alarm_action(std::string action_json);
void notify_alarm_settings_updated(std::string rules_json);

// Returns once every open stream has written out every message sent so far, or at `deadline`:
// what the end of the process gives the streams to send their last events.
boost::asio::awaitable<void> wait_live_events_written(std::chrono::steady_clock::time_point deadline);

// One event: "data: " and the line, then a line feed, for every line of the text; then a line feed.
std::string sse_event(std::string_view text);

// "SSE stream lagged, skipped N messages\n"
std::string lag_line(std::uint64_t skipped);

// Turns the receiver's messages into events until `write` reports the client gone. A keep-alive
// comment (":\n\n") goes out whenever `keep_alive` passes with nothing sent; a lag is reported
// on standard error and nothing is sent for it.
boost::asio::awaitable<void> sse_event_stream(Receiver& receiver, http::ChunkWriter write,
                                              std::chrono::steady_clock::duration keep_alive);

// Handler of GET /web-sse. The receiver is subscribed when the request is handled, before the
// answer is sent.
boost::asio::awaitable<http::Response> web_sse_handler(http::Request req);

// The same, over another channel and keep-alive interval (tests).
http::Handler make_web_sse_handler(Broadcast& channel, std::chrono::steady_clock::duration keep_alive);

}  // namespace tarnwick::web_sse
