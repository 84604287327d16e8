// One version of an alarm record, one row of the alarm_records table. The service writes the first
// version ("pending"); the schema's view writes a new one for every action, and reads take the latest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "clickhouse/rowbinary_record.hpp"
#include "json/fields.hpp"

namespace tarnwick {

struct AlarmRecord {
    std::string alarm_id;  // the rule that raised the alarm
    std::string id;        // object id, 24 lower-case hexadecimal digits
    std::uint8_t level = 0;
    std::string status;            // "pending", later the status of an action
    std::vector<double> position;  // alarms of the engine: longitude, latitude, height
    std::uint16_t area = 0;
    std::uint16_t fence = 0;
    std::vector<std::string> users;
    std::vector<std::uint64_t> macs;
    float data = 0;  // the measured value; may be NaN
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;  // time of this version

    static constexpr std::string_view type_name = "AlarmRecord";
    static constexpr std::string_view TABLE = "alarm_records";
    static const std::array<std::string_view, 12> COLUMNS;
    static constexpr auto fields() {
        using R = AlarmRecord;
        return std::tuple{
            json::required("alarm_id", &R::alarm_id),
            json::required("id", &R::id),
            json::required("level", &R::level),
            json::required("status", &R::status),
            json::required("position", &R::position),
            json::required("area", &R::area),
            json::required("fence", &R::fence),
            json::required("users", &R::users),
            json::required("macs", &R::macs),
            json::required("data", &R::data),
            json::required("created_at", &R::created_at),
            json::required("updated_at", &R::updated_at),
        };
    }

    void write_row(RowBinaryWriter& w) const;
    static Result<AlarmRecord> read_row(RowBinaryReader& r);
};

inline constexpr std::array<std::string_view, 12> AlarmRecord::COLUMNS = rowbinary::column_names<AlarmRecord>();

}  // namespace tarnwick
