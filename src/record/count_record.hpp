// One result row of the statistics query: a grouping column, one of its values and the number of
// records in that group. Only read from query results.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "clickhouse/rowbinary_record.hpp"
#include "json/fields.hpp"

namespace tarnwick {

struct CountRecord {
    std::string dimension;  // the grouping column's name, or "unknown"
    std::string value;      // its value as text, or "unknown"
    std::uint64_t count = 0;

    static constexpr std::string_view type_name = "CountRecord";
    static const std::array<std::string_view, 3> COLUMNS;
    static constexpr auto fields() {
        using C = CountRecord;
        return std::tuple{json::required("dimension", &C::dimension), json::required("value", &C::value),
                          json::required("count", &C::count)};
    }

    static Result<CountRecord> read_row(RowBinaryReader& r);
};

inline constexpr std::array<std::string_view, 3> CountRecord::COLUMNS = rowbinary::column_names<CountRecord>();

}  // namespace tarnwick
