// The one result row of the pending-records count.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "clickhouse/rowbinary_record.hpp"
#include "json/fields.hpp"

namespace tarnwick {

struct PendingCount {
    std::uint64_t count = 0;  // records whose latest version is "pending"

    static constexpr std::string_view type_name = "PendingCount";
    static const std::array<std::string_view, 1> COLUMNS;
    static constexpr auto fields() { return std::tuple{json::required("count", &PendingCount::count)}; }

    static Result<PendingCount> read_row(RowBinaryReader& r);
};

inline constexpr std::array<std::string_view, 1> PendingCount::COLUMNS = rowbinary::column_names<PendingCount>();

}  // namespace tarnwick
