// A change of a user's area, one row of the area_switches table.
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

// One row per change; fields() sets both the JSON form and the column order of the RowBinary row.
struct AreaSwitch {
    std::string user_id;
    std::uint16_t area = 0;  // the new area
    std::int64_t ts = 0;

    static constexpr std::string_view type_name = "AreaSwitch";
    static constexpr std::string_view TABLE = "area_switches";
    // COLUMNS is defined below from fields(), so it reads user_id, area, ts in that order.
    static const std::array<std::string_view, 3> COLUMNS;
    static constexpr auto fields() {
        // Changing this order changes both COLUMNS and the row layout written and read in
        // area_switch.cpp.
        return std::tuple{json::required("user_id", &AreaSwitch::user_id), json::required("area", &AreaSwitch::area),
                          json::required("ts", &AreaSwitch::ts)};
    }

    void write_row(RowBinaryWriter& w) const;
    static Result<AreaSwitch> read_row(RowBinaryReader& r);
};

// This inline definition gives the member declared above its value.
inline constexpr std::array<std::string_view, 3> AreaSwitch::COLUMNS = rowbinary::column_names<AreaSwitch>();

}  // namespace tarnwick
