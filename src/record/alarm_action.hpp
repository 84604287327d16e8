// An operator's action on an alarm record, one row of the alarm_actions table.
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

struct AlarmAction {
    std::string record_id;  // the AlarmRecord acted on
    std::string status;     // not restricted here; the schema names "resolved" and "ignored"
    std::string remark;
    std::int64_t created_at = 0;

    static constexpr std::string_view type_name = "AlarmAction";
    static constexpr std::string_view TABLE = "alarm_actions";
    static const std::array<std::string_view, 4> COLUMNS;
    static constexpr auto fields() {
        using A = AlarmAction;
        return std::tuple{json::required("record_id", &A::record_id), json::required("status", &A::status),
                          json::required("remark", &A::remark), json::required("created_at", &A::created_at)};
    }

    void write_row(RowBinaryWriter& w) const;
    static Result<AlarmAction> read_row(RowBinaryReader& r);
};

inline constexpr std::array<std::string_view, 4> AlarmAction::COLUMNS = rowbinary::column_names<AlarmAction>();

}  // namespace tarnwick
