// Derivation of a device's cached state from the previous state and one report.
#include "position_data/derive.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "json/json.hpp"
#include "json/value.hpp"

namespace tarnwick {

namespace {

// Only these two SOS bits raise change flags; any other bits of `sos` are stored but never
// compared.
constexpr std::uint8_t SOS_BUTTON = 0x1;
constexpr std::uint8_t SOS_FALL = 0x2;
constexpr std::uint8_t BASELINE_BATTERY = 100;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Copied from every report as they stand, with no change tracking.
void take_report_fields(Position& p, const PositionData& report) {
    p.ts = report.ts;
    p.located_by = report.located_by;
    p.longitude = report.longitude;
    p.latitude = report.latitude;
    p.height = report.height;
}

// True only on a 0 to 1 transition of `bit`: with before 0x1 and after 0x3, SOS_FALL rose but
// SOS_BUTTON did not; a bit that stays set or clears never counts.
bool rose(std::uint8_t before, std::uint8_t after, std::uint8_t bit) {
    return (before & bit) == 0 && (after & bit) != 0;
}

// NaN on either side counts as a change: a sensor that stops reporting a value is news.
bool value_changed(float before, float after) { return std::isnan(before) || std::isnan(after) || before != after; }

// When the element count is unchanged, values are compared index by index: cached [1, 2] with
// times [10, 20] and a report [1, 3] at ts 30 give previous values [1, 2] and times [10, 30]. A
// changed count resets the history to NaN and 0.
void update_custom_data(Position& p, const Position& cached, const PositionData& report) {
    const auto n = report.custom_data.size();
    if (cached.custom_data.size() == n) {
        // Change times of an older state may be missing (a record written without them): those
        // elements count as never changed until they do.
        std::vector<std::int64_t> change_ts(n, 0);
        for (std::size_t i = 0; i < n && i < cached.custom_data_change_ts.size(); ++i)
            change_ts[i] = cached.custom_data_change_ts[i];
        for (std::size_t i = 0; i < n; ++i)
            if (value_changed(cached.custom_data[i], report.custom_data[i])) change_ts[i] = report.ts;
        p.prev_custom_data = cached.custom_data;
        p.custom_data_change_ts = std::move(change_ts);
    } else {
        p.prev_custom_data.assign(n, NaN);
        p.custom_data_change_ts.assign(n, 0);
    }
    p.custom_data = report.custom_data;
}

}  // namespace

// Only the area and fence change times start at the report time; the battery and SOS times, and
// the previous area and fence, keep their defaults.
Position baseline_position(const PositionData& report, DeviceOwner owner) {
    Position p;
    p.user = std::move(owner.user);
    p.group = std::move(owner.group);
    p.mac = report.mac;
    take_report_fields(p, report);
    p.area = report.area;
    p.fence = report.fence;
    p.sos = 0;
    p.battery = BASELINE_BATTERY;
    p.area_change_ts = report.ts;
    p.fence_change_ts = report.ts;
    p.prev_battery = BASELINE_BATTERY;
    p.custom_data = report.custom_data;
    p.prev_custom_data.assign(report.custom_data.size(), NaN);
    p.custom_data_change_ts.assign(report.custom_data.size(), 0);
    return p;
}

DerivedPosition derive_position(const Position& cached, const PositionData& report, DeviceOwner owner) {
    // Starting from a copy of `cached` keeps every change time and previous value that this report
    // does not touch.
    DerivedPosition out{cached, {}, false};
    Position& p = out.position;
    take_report_fields(p, report);

    // An area change is reported in area_changed, outside PositionChanges.
    if (report.area != cached.area) {
        p.prev_area = cached.area;
        p.area_change_ts = report.ts;
        out.area_changed = true;
    }
    p.area = report.area;

    if (report.fence != cached.fence) {
        p.prev_fence = cached.fence;
        p.fence_change_ts = report.ts;
        out.changes.fence_changed = true;
    }
    p.fence = report.fence;

    if (rose(cached.sos, report.sos, SOS_BUTTON)) {
        p.sos_btn_on_ts = report.ts;
        out.changes.sos_btn_raised = true;
    }
    if (rose(cached.sos, report.sos, SOS_FALL)) {
        p.sos_fall_on_ts = report.ts;
        out.changes.sos_fall_raised = true;
    }
    // Stored whatever the comparison gave, so a bit that clears can be seen rising again on a
    // later report.
    p.sos = report.sos;

    // Any difference counts, a rise as well as a drop.
    if (report.battery != cached.battery) {
        p.prev_battery = cached.battery;
        p.battery_change_ts = report.ts;
        out.changes.battery_changed = true;
    }
    p.battery = report.battery;

    update_custom_data(p, cached, report);
    // The owner read with this report always replaces user and group, even when they are
    // unchanged.
    p.user = std::move(owner.user);
    p.group = std::move(owner.group);
    return out;
}

// A parse failure is the only error; JSON that is not an object, has no "group", or holds a
// non-string there yields an empty optional.
Result<std::optional<std::string>> group_from_user_json(std::string_view user_json) {
    auto value = json::from_json<json::Value>(user_json);
    if (!value) return std::move(value).error().to_error();
    if (value->kind() != json::Value::Kind::object) return std::optional<std::string>();
    const json::Value* group = value->find("group");
    if (group == nullptr || group->kind() != json::Value::Kind::string) return std::optional<std::string>();
    return std::optional<std::string>(group->as_string());
}

}  // namespace tarnwick
