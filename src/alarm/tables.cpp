// The process-wide rule tables, created empty on first use and never destroyed: tasks of the thread
// pool may still hold them while the process exits.
#include "alarm/tables.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <variant>

namespace tarnwick {

// Returns the kind as the index of the alternative that the condition's variant holds. The
// static_assert fails the build when the variant's alternative count and INDIVIDUAL_KIND_COUNT
// differ, but the enum's order must still follow the alternatives' declaration order by hand.
IndividualKind individual_kind(const IndividualAlarm& condition) {
    using Variant = std::remove_cvref_t<decltype(json::as_variant(condition))>;
    static_assert(std::variant_size_v<Variant> == INDIVIDUAL_KIND_COUNT);
    return static_cast<IndividualKind>(json::as_variant(condition).index());
}

std::string_view individual_kind_name(IndividualKind kind) {
    // Indexed by the kind's numeric value, in enum order; at() throws std::out_of_range for a
    // value past the nine names.
    static constexpr std::array<std::string_view, INDIVIDUAL_KIND_COUNT> names{
        "Sos", "Fall", "Battery", "FenceInside", "FenceOutside", "FenceEnter", "FenceExit", "FenceStay", "FenceLeave"};
    return names.at(static_cast<std::size_t>(kind));
}

LoadedAlarm load_alarm(Alarm alarm) {
    // The window is compiled from alarm.cron before alarm is moved into the result.
    auto window = cron::TimeWindow::compile(alarm.cron.value_or(""));
    return LoadedAlarm{std::move(alarm), std::move(window)};
}

RwLocked<AlarmTable>& IndividualAlarmTables::operator[](IndividualKind kind) {
    // Bounds-checked: a kind value outside the array throws instead of reaching another table.
    return tables_.at(static_cast<std::size_t>(kind));
}

IndividualAlarmTables& INDIVIDUAL_ALARM_TABLES() {
    // A function-local static, so the first call creates the empty tables once, even when several
    // threads call it at the same time.
    static auto* tables = new IndividualAlarmTables();
    return *tables;
}

RwLocked<CustomAlarmTable>& CUSTOM_ALARM_EXPRESSIONS() {
    static auto* table = new RwLocked<CustomAlarmTable>();
    return *table;
}

RwLocked<AlarmSoundTable>& ALARM_SOUNDS_BY_ID() {
    static auto* table = new RwLocked<AlarmSoundTable>();
    return *table;
}

RwLocked<CollectiveTaskList>& COLLECTIVE_ALARM_TASKS() {
    static auto* list = new RwLocked<CollectiveTaskList>();
    return *list;
}

}  // namespace tarnwick
