// Alarm publication: the one path every raised alarm takes out of the engine, per-report checks
// and collective tasks alike.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "alarm/alarm_event.hpp"
#include "base/error.hpp"

namespace tarnwick {

// Repeat window, alarm topic, device dispatch and record, in this order; the record's live
// announcement follows once its INSERT has ended or has gone unanswered too long, without the
// publication waiting for it.
// Fails only when the repeat window cannot be read or written or the event names no device; a
// record that could not be stored is logged and the publication still succeeds.
boost::asio::awaitable<Result<void>> publish_alarm_event(AlarmEvent event, std::int64_t time_window_ms);

}  // namespace tarnwick
