// The per-report checks: each visits the rules of one table and publishes an alarm for every rule
// that applies to the device's group, whose time window holds the report's time and whose
// condition the new state meets.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "alarm/individual.hpp"
#include "base/error.hpp"
#include "position_data/position.hpp"

namespace tarnwick {

// Run on the rise of SOS bit 0 / bit 1, on a battery change, on a fence change, or on every
// report (the rest). Only the fence-leave and custom checks can fail.
boost::asio::awaitable<Result<void>> check_sos_btn_alarm(const Position& position);
boost::asio::awaitable<Result<void>> check_sos_fall_alarm(const Position& position);
boost::asio::awaitable<Result<void>> check_battery_alarm(const Position& position);
boost::asio::awaitable<Result<void>> check_fence_enter_alarm(const Position& position);
boost::asio::awaitable<Result<void>> check_fence_exit_alarm(const Position& position);
boost::asio::awaitable<Result<void>> check_fence_inside_alarm(const Position& position);
boost::asio::awaitable<Result<void>> check_fence_outside_alarm(const Position& position);
boost::asio::awaitable<Result<void>> check_fence_stay_alarm(const Position& position);
boost::asio::awaitable<Result<void>> check_fence_leave_alarm(const Position& position);
// A rule whose evaluation fails is passed over and the remaining custom rules still run; the
// check then fails with the failures of all such rules ("custom rule <id>: <error>", joined by "; ").
boost::asio::awaitable<Result<void>> check_custom_alarm(const Position& position);

// The conditions that depend only on the rule and the state.
bool battery_alarm_fires(const individual::Battery& rule, const Position& position);
bool fence_enter_alarm_fires(const individual::FenceEnter& rule, const Position& position);
bool fence_exit_alarm_fires(const individual::FenceExit& rule, const Position& position);
bool fence_inside_alarm_fires(const individual::FenceInside& rule, const Position& position);
bool fence_outside_alarm_fires(const individual::FenceOutside& rule, const Position& position);

// A graded alarm: its level (never 0) and its value.
struct GradedAlarm {
    std::uint8_t level = 0;
    float data = 0;
};
// The device is in the rule's fence and has been for a time the levels grade: the level and the
// seconds since the fence changed. Nothing when the change lies after `now`.
std::optional<GradedAlarm> fence_stay_alarm(const individual::FenceStay& rule, const Position& position,
                                            std::int64_t now);
// For a device outside the rule's fences since `mark`: graded by the time since its last fence
// change, valued in seconds since the mark.
std::optional<GradedAlarm> fence_leave_alarm(const individual::FenceLeave& rule, const Position& position,
                                             std::int64_t mark, std::int64_t now);

}  // namespace tarnwick
