// The rule tables of the engine: what the last rule load put in memory, sorted by what the engine
// does with it. Every table sits behind its own fair read-write lock (base/async_rwlock.hpp); the
// rule load is their only writer.
//
// Lock order of the service; every path takes locks in this order, so no cycle can form:
//  1. The reload lock (one rule load at a time) is the outermost lock. Nothing else is held when it
//     is awaited.
//  2. At most one rule-table lock at a time: a check holds one table's read lock while it evaluates
//     and publishes; the rule load takes one table's write lock at a time and awaits nothing else
//     while it holds one.
//  3. Inside a table lock only `ALARM_SOUNDS_BY_ID` (read) among the tables; it, the `MQTT_CLIENT`
//     mutex and a Redis connection are taken one after another inside it, never two at once.
//  4. A Redis connection is never held while waiting for a lock: give it back first.
//  5. The collective checks' cache-read lock is taken with no other lock held; only a Redis
//     connection is taken inside it.
//
// Readers visit entries in place while they hold the read lock and never copy a table. The rule
// load builds complete new tables first and swaps each one in under its write lock, so a check
// sees a table either wholly as it was or wholly as loaded, never a mix.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alarm/alarm.hpp"
#include "base/abort_handle.hpp"
#include "base/async_rwlock.hpp"
#include "cron/time_window.hpp"

namespace tarnwick {

// The nine per-report kinds, in the declaration order of IndividualAlarm's variants.
enum class IndividualKind : std::uint8_t {
    Sos,
    Fall,
    Battery,
    FenceInside,
    FenceOutside,
    FenceEnter,
    FenceExit,
    FenceStay,
    FenceLeave,
};
inline constexpr std::size_t INDIVIDUAL_KIND_COUNT = 9;

// The order in which a rule load replaces the kind tables.
inline constexpr std::array<IndividualKind, INDIVIDUAL_KIND_COUNT> INDIVIDUAL_KIND_LOAD_ORDER{
    IndividualKind::Sos,        IndividualKind::Fall,        IndividualKind::Battery,
    IndividualKind::FenceEnter, IndividualKind::FenceExit,   IndividualKind::FenceStay,
    IndividualKind::FenceLeave, IndividualKind::FenceInside, IndividualKind::FenceOutside,
};

IndividualKind individual_kind(const IndividualAlarm& condition);
std::string_view individual_kind_name(IndividualKind kind);

// A rule as the checks meet it: a complete copy, with its time window compiled once at load so
// that testing a report's time neither parses nor allocates.
struct LoadedAlarm {
    Alarm alarm;
    cron::TimeWindow window;
};
LoadedAlarm load_alarm(Alarm alarm);

// Rule id to the loaded rule.
using AlarmTable = std::unordered_map<std::string, LoadedAlarm>;

// The compiled form of a custom rule's expression (alarm/custom.hpp); declared only, so that the
// tables do not pull in the expression language.
struct CompiledExpression;

struct CustomAlarmEntry {
    Alarm alarm;
    cron::TimeWindow window;
    std::shared_ptr<const CompiledExpression> expression;  // never changed once compiled
};
using CustomAlarmTable = std::unordered_map<std::string, CustomAlarmEntry>;

// What alarm publication sends towards the devices for a rule.
struct AlarmSound {
    std::optional<std::uint8_t> sound;
    std::optional<std::string> tts;
};
using AlarmSoundTable = std::unordered_map<std::string, AlarmSound>;

// The periodic tasks of the collective rules, in start order; a handle only aborts its task.
using CollectiveTaskList = std::vector<AbortHandle>;

class IndividualAlarmTables {
public:
    RwLocked<AlarmTable>& operator[](IndividualKind kind);

private:
    std::array<RwLocked<AlarmTable>, INDIVIDUAL_KIND_COUNT> tables_;
};

IndividualAlarmTables& INDIVIDUAL_ALARM_TABLES();
RwLocked<CustomAlarmTable>& CUSTOM_ALARM_EXPRESSIONS();
RwLocked<AlarmSoundTable>& ALARM_SOUNDS_BY_ID();
RwLocked<CollectiveTaskList>& COLLECTIVE_ALARM_TASKS();

}  // namespace tarnwick
