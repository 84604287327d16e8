// The state bookkeeping of one report: baselines, SOS rises, battery, area/fence changes, custom data.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "position_data/derive.hpp"

namespace tarnwick {
namespace {

// A float NaN for the custom-data lists, which are written to JSON as null.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Apart from located_by, position, height and the fields that the state does not keep, this report
// matches cached_state(): area 1, fence 3, sos 0, battery 80. A table case therefore raises only
// the flags its own edits cause.
PositionData report(std::int64_t ts) {
    PositionData r;
    r.mac = 42;
    r.ts = ts;
    r.located_by = 2;
    r.reliability = 9;
    r.sos = 0;
    r.battery = 80;
    r.area = 1;
    r.fence = 3;
    r.latitude = 31.25;
    r.longitude = 121.5;
    r.height = 4.5f;
    r.speed = 1.0f;
    return r;
}

// A state as the previous report left it.
Position cached_state() {
    // Every change record holds a distinct non-default value, so the text comparison catches any
    // record that a derivation overwrites or clears when it should not. The cached state has no
    // custom data.
    Position p;
    p.user = "u-old";
    p.group = "g-old";
    p.mac = 42;
    p.ts = 1000;
    p.located_by = 1;
    p.longitude = 121.0;
    p.latitude = 31.0;
    p.height = 1.0f;
    p.area = 1;
    p.fence = 3;
    p.sos = 0;
    p.battery = 80;
    p.prev_area = 7;
    p.prev_fence = 8;
    p.area_change_ts = 500;
    p.fence_change_ts = 600;
    p.sos_btn_on_ts = 100;
    p.sos_fall_on_ts = 200;
    p.prev_battery = 90;
    p.battery_change_ts = 300;
    return p;
}

// JSON text compares every field, with NaN as null on both sides.
std::string text(const Position& p) { return json::to_json(p); }

// One letter per flag in FSDBA order, with '-' for a flag that is not set. area_changed is passed
// separately because it is a member of the derive result, not of PositionChanges.
std::string flags(const PositionChanges& c, bool area_changed) {
    std::string s;
    s += c.fence_changed ? "F" : "-";
    s += c.sos_btn_raised ? "S" : "-";
    s += c.sos_fall_raised ? "D" : "-";
    s += c.battery_changed ? "B" : "-";
    s += area_changed ? "A" : "-";
    return s;
}

TEST(PositionDerive, NewDeviceBaselineIgnoresSosAndBattery) {
    // A first report with sos 3 and battery 15. The baseline must store sos 0 and battery 100
    // instead, with no SOS or battery change times.
    PositionData r = report(5000);
    r.sos = 3;
    r.battery = 15;
    r.area = 4;
    r.fence = 9;
    r.custom_data = {1.5f, NaN};
    // The pair gives the user and group that the state takes over.
    Position p = baseline_position(r, {"u1", "g1"});

    Position want;
    want.user = "u1";
    want.group = "g1";
    want.mac = 42;
    want.ts = 5000;
    want.located_by = 2;
    want.longitude = 121.5;
    want.latitude = 31.25;
    want.height = 4.5f;
    want.area = 4;
    want.fence = 9;
    want.sos = 0;
    want.battery = 100;
    want.area_change_ts = 5000;
    want.fence_change_ts = 5000;
    want.prev_battery = 100;
    want.custom_data = {1.5f, NaN};
    // The baseline gives each custom-data element a NaN previous value and a change time of 0,
    // matching the length of custom_data.
    want.prev_custom_data = {NaN, NaN};
    want.custom_data_change_ts = {0, 0};
    // Compared as JSON text so that the NaN list elements compare equal, as null.
    EXPECT_EQ(text(p), text(want));
}

TEST(PositionDerive, BaselineThenSecondReportRaisesSosAndBattery) {
    PositionData first = report(1000);
    first.sos = 1;
    // The baseline stores sos 0 even though the first report has sos 1.
    Position base = baseline_position(first, {"u1", std::nullopt});
    PositionData second = report(2000);
    second.sos = 1;
    second.battery = 15;
    // Because the baseline stored sos 0 and battery 100, this report's sos 1 counts as a button
    // rise, and its battery 15 counts as a change from 100.
    auto d = derive_position(base, second, {"u1", std::nullopt});
    EXPECT_EQ(flags(d.changes, d.area_changed), "-S-B-");
    EXPECT_EQ(d.position.prev_battery, 100);
    EXPECT_EQ(d.position.battery, 15);
    EXPECT_EQ(d.position.battery_change_ts, 2000);
    EXPECT_EQ(d.position.sos_btn_on_ts, 2000);
}

// One known-device case. Each callback edits the default it names, and want_flags is the expected
// flags() string.
struct Case {
    const char* name;
    std::function<void(Position&)> cached;      // changes to cached_state()
    std::function<void(PositionData&)> report;  // changes to report(2000)
    std::function<void(Position&)> want;        // changes to the expected state (see expected())
    std::string want_flags;                     // FSDBA: fence, sos button, fall, battery, area
};

// What every known-device report takes over unconditionally; the cases add the bookkeeping.
Position expected(Position cached, const PositionData& r) {
    // Starts from the cached state as the case edited it, so every change record stays unless the
    // case's want edit changes it.
    Position p = std::move(cached);
    // Matches the user and group passed to derive_position in KnownDeviceTable.
    p.user = "u-new";
    p.group = std::nullopt;
    p.ts = r.ts;
    p.located_by = r.located_by;
    p.longitude = r.longitude;
    p.latitude = r.latitude;
    p.height = r.height;
    p.area = r.area;
    p.fence = r.fence;
    p.sos = r.sos;
    p.battery = r.battery;
    p.custom_data = r.custom_data;
    return p;
}

const std::vector<Case>& cases() {
    // Across these cases sos behaves as two bits: 1 is the button and 2 is the fall. A flag is
    // raised only when its bit goes from 0 to 1 (0→3 raises both; 1→3 raises only the fall). Area,
    // fence and battery changes store the old value and the report time. Custom-data changes never
    // raise a flag.
    static const std::vector<Case> all = {
        {"nothing changed keeps every change record", [](Position&) {}, [](PositionData&) {}, [](Position&) {},
         "-----"},
        {"area change stores the old area and its time", [](Position&) {}, [](PositionData& r) { r.area = 2; },
         [](Position& p) {
             p.prev_area = 1;
             p.area_change_ts = 2000;
         },
         "----A"},
        {"fence 3 to 5", [](Position&) {}, [](PositionData& r) { r.fence = 5; },
         [](Position& p) {
             p.prev_fence = 3;
             p.fence_change_ts = 2000;
         },
         "F----"},
        {"fence 5 to 7 after 3 to 5",
         [](Position& c) {
             c.fence = 5;
             c.prev_fence = 3;
         },
         [](PositionData& r) { r.fence = 7; },
         [](Position& p) {
             // prev_fence takes the immediately preceding fence, 5, not the older 3.
             p.prev_fence = 5;
             p.fence_change_ts = 2000;
         },
         "F----"},
        {"sos 1 to 1 is no rise", [](Position& c) { c.sos = 1; }, [](PositionData& r) { r.sos = 1; }, [](Position&) {},
         "-----"},
        {"sos 0 to 1 rises again after 1 to 0",
         [](Position& c) {
             c.sos = 0;
             c.sos_btn_on_ts = 100;
         },
         [](PositionData& r) { r.sos = 1; }, [](Position& p) { p.sos_btn_on_ts = 2000; }, "-S---"},
        {"sos 1 to 0 keeps the rise time", [](Position& c) { c.sos = 1; }, [](PositionData& r) { r.sos = 0; },
         [](Position&) {}, "-----"},
        {"sos 0 to 2 raises only the fall", [](Position&) {}, [](PositionData& r) { r.sos = 2; },
         [](Position& p) { p.sos_fall_on_ts = 2000; }, "--D--"},
        {"sos 1 to 3 raises the fall, not the button", [](Position& c) { c.sos = 1; },
         [](PositionData& r) { r.sos = 3; }, [](Position& p) { p.sos_fall_on_ts = 2000; }, "--D--"},
        {"battery drop", [](Position&) {}, [](PositionData& r) { r.battery = 20; },
         [](Position& p) {
             p.prev_battery = 80;
             p.battery_change_ts = 2000;
         },
         "---B-"},
        {"custom data NaN counts as changed",
         [](Position& c) {
             // Element 0 is equal in both states and keeps its time of 10. Element 1 is NaN on
             // both sides, and NaN never equals NaN, so its time becomes 2000.
             c.custom_data = {1.0f, NaN};
             c.prev_custom_data = {0.5f, 0.5f};
             c.custom_data_change_ts = {10, 20};
         },
         [](PositionData& r) {
             r.custom_data = {1.0f, NaN};
         },
         [](Position& p) {
             // prev_custom_data takes the whole old list, including element 0, which did not
             // change (0.5 becomes 1.0). Only the change times are per element.
             p.prev_custom_data = {1.0f, NaN};
             p.custom_data_change_ts = {10, 2000};
         },
         "-----"},
        {"custom data value change",
         [](Position& c) {
             c.custom_data = {1.0f, 2.0f};
             c.prev_custom_data = {1.0f, 2.0f};
             c.custom_data_change_ts = {10, 20};
         },
         [](PositionData& r) {
             r.custom_data = {1.0f, 2.5f};
         },
         [](Position& p) {
             p.prev_custom_data = {1.0f, 2.0f};
             p.custom_data_change_ts = {10, 2000};
         },
         "-----"},
        {"custom data length change starts afresh",
         [](Position& c) {
             // The list grows from one element to two. Like a baseline, every element then gets a
             // NaN previous value and a change time of 0.
             c.custom_data = {1.0f};
             c.prev_custom_data = {0.0f};
             c.custom_data_change_ts = {10};
         },
         [](PositionData& r) {
             r.custom_data = {1.0f, 2.0f};
         },
         [](Position& p) {
             p.prev_custom_data = {NaN, NaN};
             p.custom_data_change_ts = {0, 0};
         },
         "-----"},
        {"short change_ts is filled to the list length",
         [](Position& c) {
             c.custom_data = {1.0f, 2.0f, 3.0f};
             // custom_data_change_ts is shorter than the list, and prev_custom_data is empty.
             c.custom_data_change_ts = {10};
         },
         [](PositionData& r) {
             r.custom_data = {1.0f, 2.0f, 4.0f};
         },
         [](Position& p) {
             p.prev_custom_data = {1.0f, 2.0f, 3.0f};
             // Missing change times are filled with 0. Only element 2 (3 becoming 4) gets the
             // report time.
             p.custom_data_change_ts = {10, 0, 2000};
         },
         "-----"},
        {"everything at once", [](Position& c) { c.sos = 0; },
         [](PositionData& r) {
             r.sos = 3;
             r.battery = 10;
             r.area = 6;
             r.fence = 4;
         },
         [](Position& p) {
             p.sos_btn_on_ts = 2000;
             p.sos_fall_on_ts = 2000;
             p.prev_battery = 80;
             p.battery_change_ts = 2000;
             p.prev_area = 1;
             p.area_change_ts = 2000;
             p.prev_fence = 3;
             p.fence_change_ts = 2000;
         },
         "FSDBA"},
    };
    return all;
}

TEST(PositionDerive, KnownDeviceTable) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Position cached = cached_state();
        // The case edits the cached state before deriving and before building the expected state
        // from it.
        c.cached(cached);
        PositionData r = report(2000);
        c.report(r);
        auto d = derive_position(cached, r, {"u-new", std::nullopt});

        Position want = expected(cached, r);
        c.want(want);
        EXPECT_EQ(text(d.position), text(want));
        EXPECT_EQ(flags(d.changes, d.area_changed), c.want_flags);
        // After every derivation, all three custom-data lists have the same length.
        EXPECT_EQ(d.position.custom_data.size(), d.position.prev_custom_data.size());
        EXPECT_EQ(d.position.custom_data.size(), d.position.custom_data_change_ts.size());
    }
}

TEST(PositionDerive, GroupFromUserJson) {
    struct GroupCase {
        const char* json;
        bool ok;
        std::optional<std::string> group;
    };
    // A group is returned only when the value is a JSON object whose group member is a string.
    // Other group types, null, arrays and bare strings give no group without an error. Text that
    // cannot be parsed, including the empty text and a truncated object, is an error.
    const GroupCase table[] = {
        {R"({"name":"a","group":"night shift"})", true, "night shift"},
        {R"({"name":"a"})", true, std::nullopt},
        {R"({"group":7})", true, std::nullopt},
        {R"({"group":null})", true, std::nullopt},
        {R"({"group":{"name":"x"}})", true, std::nullopt},
        {R"(["group","x"])", true, std::nullopt},
        {R"("group")", true, std::nullopt},
        {R"({"group":"")", false, std::nullopt},
        {"not json", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.json);
        auto g = group_from_user_json(c.json);
        // ASSERT stops the case here, so *g is read only when the result is ok.
        ASSERT_EQ(g.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*g, c.group);
        }
    }
}

}  // namespace
}  // namespace tarnwick
