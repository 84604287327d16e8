/*
 * Checks parse_schedule, which reads a cron expression into one FieldSet per field, seconds
 * through years. The value-set test compares one chosen field of each parsed expression with a set
 * built by the helpers; the rejection test lists texts whose parse must fail. Together they fix
 * the accepted syntax: six or seven fields or an @ shortcut, lists, ranges, steps, ? in the two
 * day fields, and month and weekday names in any letter case.
 */
#include "cron/schedule.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace tarnwick::cron {
namespace {

// FieldSet holds values as offsets from the field's minimum, so day of month 1 goes in as 0 and
// year 2024 with minimum 1970 as 54.
FieldSet set_of(std::initializer_list<std::uint32_t> values, std::uint32_t min) {
    FieldSet s;
    for (auto v : values) s.add(v - min);
    return s;
}

FieldSet range_of(std::uint32_t first, std::uint32_t last, std::uint32_t min, std::uint32_t step = 1) {
    FieldSet s;
    for (auto v = first; v <= last; v += step) s.add(v - min);
    return s;
}

TEST(CronSchedule, ValueSets) {
    enum FieldId { second, minute, hour, day_of_month, month, day_of_week, year };
    struct Case {
        const char* piece;
        FieldId field;
        FieldSet want;
    };
    // Per these sets, weekdays run from 1 for Sunday to 7 for Saturday, a start with a step but no
    // end runs to the field's maximum (2099/1 gives 2099 and 2100), ? covers the whole range and
    // may carry a step, and an omitted year field means 1970 through 2100.
    const Case cases[] = {
        {"*/20 * * * * *", second, set_of({0, 20, 40}, 0)},
        {"*/59 * * * * *", second, set_of({0, 59}, 0)},
        {"5/20 * * * * *", second, set_of({5, 25, 45}, 0)},
        {"1-10/4,50 * * * * *", second, set_of({1, 5, 9, 50}, 0)},
        {"0 58-59,0 * * * *", minute, set_of({0, 58, 59}, 0)},
        {"0 0 */6 * * *", hour, set_of({0, 6, 12, 18}, 0)},
        {"0 0 23 * * *", hour, set_of({23}, 0)},
        {"0 0 0 1-31/10 * *", day_of_month, set_of({1, 11, 21, 31}, 1)},
        {"0 0 0 ? * *", day_of_month, range_of(1, 31, 1)},
        {"0 0 0 ?/15 * *", day_of_month, set_of({1, 16, 31}, 1)},
        {"0 0 0 * JAN-mar,Dec *", month, set_of({1, 2, 3, 12}, 1)},
        {"0 0 0 * may *", month, set_of({5}, 1)},
        {"0 0 0 * September,JUNE *", month, set_of({6, 9}, 1)},
        {"0 0 0 * 2/5 *", month, set_of({2, 7, 12}, 1)},
        {"0 0 0 * jan-dec/6 *", month, set_of({1, 7}, 1)},
        {"0 0 0 * * SUN-sat/2", day_of_week, set_of({1, 3, 5, 7}, 1)},
        {"0 0 0 * * THURS,tues", day_of_week, set_of({3, 5}, 1)},
        {"0 0 0 * * Sunday,saturday", day_of_week, set_of({1, 7}, 1)},
        {"0 0 0 * * ?", day_of_week, range_of(1, 7, 1)},
        {"0 0 0 * * 7", day_of_week, set_of({7}, 1)},
        {"0 0 0 * * *", year, range_of(1970, 2100, 1970)},
        {"0 0 0 * * * 1970-2100/50", year, set_of({1970, 2020, 2070}, 1970)},
        {"0 0 0 * * * 2024,2026", year, set_of({2024, 2026}, 1970)},
        {"0 0 0 * * * 2099/1", year, set_of({2099, 2100}, 1970)},
        {"@weekly", day_of_week, set_of({1}, 1)},
        {"@monthly", day_of_month, set_of({1}, 1)},
        {"@hourly", hour, range_of(0, 23, 0)},
        {" \t0 0 0 * * *\r\n", second, set_of({0}, 0)},
    };
    for (const Case& c : cases) {
        auto parsed = parse_schedule(c.piece);
        // error() is called only when the assertion fails, since the streamed message is evaluated
        // only then.
        ASSERT_TRUE(parsed.ok()) << c.piece << ": " << parsed.error().chain();
        // Listed in FieldId order so that fields[c.field] picks the field each case names.
        const FieldSet* fields[] = {&parsed->seconds, &parsed->minutes,      &parsed->hours, &parsed->days_of_month,
                                    &parsed->months,  &parsed->days_of_week, &parsed->years};
        EXPECT_EQ(*fields[c.field], c.want) << c.piece;
    }
}

TEST(CronSchedule, RejectedPieces) {
    // Each text breaks one rule: the field count, a value outside its field's range, ? outside the
    // day fields, a step of zero or too large (60 for seconds, 8 for weekdays), a reversed range,
    // a range mixing names and numbers, a name with a step, an empty list item, a sign, a partial
    // or padded name, a number too large for any integer, a vertical tab, or an @ shortcut that is
    // unknown or followed by more text.
    const char* cases[] = {
        "",
        "   ",
        "* * * * *",
        "* * * * * * * *",
        "60 * * * * *",
        "* 60 * * * *",
        "* * 24 * * *",
        "* * * 0 * *",
        "* * * 32 * *",
        "* * * * 0 *",
        "* * * * 13 *",
        "* * * * * 0",
        "* * * * * 8",
        "* * * * * * 1969",
        "* * * * * * 2101",
        "? * * * * *",
        "* * ? * * *",
        "* * * * ? *",
        "* * * * * * ?",
        "*/0 * * * * *",
        "*/60 * * * * *",
        "* * * * * */8",
        "10-5 * * * * *",
        "* * * * * FRI-MON",
        "* * * * * mon/2",
        "* * * * * 1-FRI",
        "* * * * jan-3 *",
        "0,,1 * * * * *",
        "0, * * * * *",
        "-1 * * * * *",
        "1- * * * * *",
        "1-2-3 * * * * *",
        "+1 * * * * *",
        "1/ * * * * *",
        "*/ * * * * *",
        "*/+2 * * * * *",
        "* * * * * mo",
        "* * * * * mondays",
        "* * * * january2 *",
        "* * * * * * jan",
        "99999999999999999999 * * * * *",
        "* * * * * */99999999999999999999",
        "0 0 0 * * *\v",
        "@daily *",
        "@never",
        "@",
    };
    for (const char* piece : cases) EXPECT_FALSE(parse_schedule(piece).ok()) << '"' << piece << '"';
}

}  // namespace
}  // namespace tarnwick::cron
