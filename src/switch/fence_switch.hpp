// A change of a user's fence, one row of the fence_switches table.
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
struct FenceSwitch {
    std::string user_id;
    std::uint16_t fence = 0;  // the new fence
    std::int64_t ts = 0;

    static constexpr std::string_view type_name = "FenceSwitch";
    static constexpr std::string_view TABLE = "fence_switches";
    // COLUMNS is defined below from fields(), so it reads user_id, fence, ts in that order.
    static const std::array<std::string_view, 3> COLUMNS;
    static constexpr auto fields() {
        // Changing this order changes both COLUMNS and the row layout written and read in
        // fence_switch.cpp.
        return std::tuple{json::required("user_id", &FenceSwitch::user_id),
                          json::required("fence", &FenceSwitch::fence), json::required("ts", &FenceSwitch::ts)};
    }

    void write_row(RowBinaryWriter& w) const;
    static Result<FenceSwitch> read_row(RowBinaryReader& r);
};

// This inline definition gives the member declared above its value.
inline constexpr std::array<std::string_view, 3> FenceSwitch::COLUMNS = rowbinary::column_names<FenceSwitch>();

}  // namespace tarnwick
