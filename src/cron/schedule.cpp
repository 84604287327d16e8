// Cron schedule syntax: lists of "*", "?", numbers, names, ranges and steps per field.
#include "cron/schedule.hpp"

#include <fmt/format.h>

namespace tarnwick::cron {
namespace {

// Table texts must be lowercase, because the lookup lowercases only the input side.
struct Name {
    std::string_view text;
    std::uint32_t value;
};

constexpr Name MONTH_NAMES[] = {
    {"jan", 1},     {"feb", 2},       {"mar", 3},      {"apr", 4},       {"may", 5},       {"jun", 6},
    {"jul", 7},     {"aug", 8},       {"sep", 9},      {"oct", 10},      {"nov", 11},      {"dec", 12},
    {"january", 1}, {"february", 2},  {"march", 3},    {"april", 4},     {"june", 6},      {"july", 7},
    {"august", 8},  {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
};

// Values run from Sunday 1 to Saturday 7, the range of DAY_OF_WEEK; Schedule::contains adds one to
// CivilTime's Sunday-0 weekday to meet them.
constexpr Name WEEKDAY_NAMES[] = {
    {"sun", 1},       {"mon", 2},      {"tue", 3},    {"tues", 3},     {"wed", 4},    {"thu", 5},
    {"thurs", 5},     {"fri", 6},      {"sat", 7},    {"sunday", 1},   {"monday", 2}, {"tuesday", 3},
    {"wednesday", 4}, {"thursday", 5}, {"friday", 6}, {"saturday", 7},
};

struct Field {
    std::string_view what;
    std::uint32_t min;
    std::uint32_t max;
    // Whether "?" is accepted as the whole field; only the two day fields allow it.
    bool question_mark;
    const Name* names;
    std::size_t name_count;
};

constexpr Field SECOND{"second", 0, 59, false, nullptr, 0};
constexpr Field MINUTE{"minute", 0, 59, false, nullptr, 0};
constexpr Field HOUR{"hour", 0, 23, false, nullptr, 0};
constexpr Field DAY_OF_MONTH{"day of month", 1, 31, true, nullptr, 0};
constexpr Field MONTH{"month", 1, 12, false, MONTH_NAMES, std::size(MONTH_NAMES)};
constexpr Field DAY_OF_WEEK{"day of week", 1, 7, true, WEEKDAY_NAMES, std::size(WEEKDAY_NAMES)};
// 1970..2100 is 131 values, which fits the 192 bits of a FieldSet.
constexpr Field YEAR{"year", 1970, 2100, false, nullptr, 0};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != b[i]) return false;
    return true;
}

// `named` records whether the value came from a name, so that a range can refuse to mix a name
// with a number.
struct Value {
    std::uint32_t number;
    bool named;
};

// A number in the field's range, or one of the field's names.
Result<Value> parse_value(std::string_view text, const Field& field) {
    if (text.empty()) return Error(fmt::format("empty value in the {} field", field.what));
    // Digits only, so leading zeros pass ("007" is 7). Checking against the maximum after every
    // digit keeps `n` at most max * 10 + 9, however long the text is.
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t n = 0;
        for (char c : text) {
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            if (n > field.max) return Error(fmt::format("{} {} out of range", field.what, text));
        }
        if (n < field.min) return Error(fmt::format("{} {} out of range", field.what, text));
        return Value{static_cast<std::uint32_t>(n), false};
    }
    // Fields without names have a count of 0, so any text that is not all digits ends in the error
    // below.
    for (std::size_t i = 0; i < field.name_count; ++i)
        if (equals_ignoring_case(text, field.names[i].text)) return Value{field.names[i].value, true};
    return Error(fmt::format("invalid {} value {}", field.what, text));
}

// A step must lie in 1..field.max: "/24" fails in the hour field, and 0 is refused because the
// loop in add_item would never advance.
Result<std::uint32_t> parse_step(std::string_view text, const Field& field) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return Error(fmt::format("invalid step {} in the {} field", text, field.what));
    std::uint64_t n = 0;
    for (char c : text) {
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > field.max) return Error(fmt::format("step {} too large for the {} field", text, field.what));
    }
    if (n == 0) return Error(fmt::format("step 0 in the {} field", field.what));
    return static_cast<std::uint32_t>(n);
}

// One list item: "*", "?", N, A-B, a name or two names, each but a lone name optionally "/S".
Result<void> add_item(std::string_view item, const Field& field, FieldSet& set) {
    std::string_view base = item;
    std::uint32_t step = 1;
    bool stepped = false;
    // Only the first '/' splits the item; anything after it, including another '/', goes to
    // parse_step, which rejects non-digits.
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
        auto parsed = parse_step(item.substr(slash + 1), field);
        if (!parsed) return std::move(parsed).error();
        step = *parsed;
        stepped = true;
        base = item.substr(0, slash);
    }

    std::uint32_t first = field.min;
    std::uint32_t last = field.max;
    // In fields without `question_mark`, "?" falls through to parse_value and is rejected there.
    if (base == "*" || (base == "?" && field.question_mark)) {
        // the whole field
    } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
        auto a = parse_value(base.substr(0, dash), field);
        if (!a) return std::move(a).error();
        auto b = parse_value(base.substr(dash + 1), field);
        if (!b) return std::move(b).error();
        if (a->named != b->named) return Error(fmt::format("range {} mixes a name and a number", base));
        if (a->number > b->number) return Error(fmt::format("range {} runs backwards", base));
        first = a->number;
        last = b->number;
    } else {
        auto v = parse_value(base, field);
        if (!v) return std::move(v).error();
        if (v->named && stepped) return Error(fmt::format("a step after the name {}", base));
        first = v->number;
        // A single number with a step runs to the field's maximum: "5/15" in the minute field sets
        // 5, 20, 35 and 50.
        last = stepped ? field.max : v->number;
    }
    // Bits are set as offsets from the field's minimum. Since `last` is at most 2100 and the step
    // at most the field's maximum, `v` cannot wrap around.
    for (std::uint32_t v = first; v <= last; v += step) set.add(v - field.min);
    return {};
}

// Comma-separated items are combined into one set. An empty item, as left by a trailing comma,
// fails through parse_value's empty check.
Result<FieldSet> parse_field(std::string_view text, const Field& field) {
    FieldSet set;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        std::string_view item =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto added = add_item(item, field, set); !added) return std::move(added).error();
        if (comma == std::string_view::npos) return set;
        start = comma + 1;
    }
}

// This is 64-bit and signed, so a year below the minimum gives a negative offset, which
// FieldSet::contains rejects.
std::int64_t offset(std::int64_t value, const Field& field) { return value - field.min; }

}  // namespace

bool Schedule::contains(const CivilTime& t) const noexcept {
    // Both day fields must hold: "*" for either day field leaves only the other field to constrain
    // the day.
    return years.contains(offset(t.year, YEAR)) && months.contains(offset(t.month, MONTH)) &&
           days_of_week.contains(offset(t.weekday + 1, DAY_OF_WEEK)) &&
           days_of_month.contains(offset(t.day, DAY_OF_MONTH)) && hours.contains(offset(t.hour, HOUR)) &&
           minutes.contains(offset(t.minute, MINUTE)) && seconds.contains(offset(t.second, SECOND));
}

Result<Schedule> parse_schedule(std::string_view piece) {
    // There is room for one field more than a schedule may have; a ninth field stops the scan, and
    // an eighth is rejected by the count check below.
    std::string_view fields[8];
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < piece.size()) {
        if (is_blank(piece[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < piece.size() && !is_blank(piece[end])) ++end;
        if (count == std::size(fields)) return Error("too many fields");
        fields[count++] = piece.substr(i, end - i);
        i = end;
    }

    struct Shorthand {
        std::string_view name;
        std::string_view expansion;
    };
    static constexpr Shorthand SHORTHANDS[] = {
        {"@yearly", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"}, {"@weekly", "0 0 0 * * 1"},
        {"@daily", "0 0 0 * * *"},  {"@hourly", "0 0 * * * *"},
    };
    // A shorthand is recognised only when it is the sole field. Each expansion has six fields, so
    // the recursion ends after one level. The 1 in @weekly is Sunday.
    if (count == 1)
        for (const auto& s : SHORTHANDS)
            if (fields[0] == s.name) return parse_schedule(s.expansion);
    if (count != 6 && count != 7) return Error(fmt::format("{} fields, want 6 or 7", count));

    const Field* layout[] = {&SECOND, &MINUTE, &HOUR, &DAY_OF_MONTH, &MONTH, &DAY_OF_WEEK, &YEAR};
    FieldSet* targets[7];
    Schedule out;
    targets[0] = &out.seconds;
    targets[1] = &out.minutes;
    targets[2] = &out.hours;
    targets[3] = &out.days_of_month;
    targets[4] = &out.months;
    targets[5] = &out.days_of_week;
    targets[6] = &out.years;
    for (std::size_t f = 0; f < 7; ++f) {
        // A missing year field parses as "*", which allows every year from 1970 to 2100.
        auto set = f < count ? parse_field(fields[f], *layout[f]) : parse_field("*", *layout[f]);
        if (!set) return std::move(set).error().context(fmt::format("{} field", layout[f]->what));
        *targets[f] = *set;
    }
    return out;
}

}  // namespace tarnwick::cron
