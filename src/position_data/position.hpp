// The state kept per device in the cache hash: the latest report, the user and group it belongs to,
// and the change bookkeeping the alarm rules need. Written back after every report and carried in
// alarm events; its JSON text is the stored form, so field order and null rules are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"
#include "position_data/null_readers.hpp"

namespace tarnwick {

struct Position {
    std::string user;
    std::optional<std::string> group;
    std::uint64_t mac = 0;
    std::int64_t ts = 0;
    std::uint8_t located_by = 0;
    double longitude = 0;
    double latitude = 0;
    float height = 0;
    std::uint16_t area = 0;
    std::uint16_t fence = 0;
    std::uint8_t sos = 0;  // bit 0: SOS button, bit 1: fall detected
    std::uint8_t battery = 0;
    std::optional<std::uint16_t> prev_area;
    std::optional<std::uint16_t> prev_fence;
    std::int64_t area_change_ts = 0;
    std::int64_t fence_change_ts = 0;
    std::optional<std::int64_t> sos_btn_on_ts;
    std::optional<std::int64_t> sos_fall_on_ts;
    std::uint8_t prev_battery = 0;
    std::optional<std::int64_t> battery_change_ts;
    // Entries older than these lists are read with all three empty (they may be left off).
    std::vector<float> custom_data;
    std::vector<float> prev_custom_data;
    std::vector<std::int64_t> custom_data_change_ts;

    static constexpr std::string_view type_name = "Position";
    static constexpr auto fields() {
        using P = Position;
        return std::tuple{
            json::required("user", &P::user),
            json::optional("group", &P::group),
            json::required("mac", &P::mac),
            json::required("ts", &P::ts),
            json::required("located_by", &P::located_by),
            json::required("longitude", &P::longitude, deserialize_f64_or_nan),
            json::required("latitude", &P::latitude, deserialize_f64_or_nan),
            json::required("height", &P::height, deserialize_f32_or_nan),
            json::required("area", &P::area),
            json::required("fence", &P::fence),
            json::required("sos", &P::sos),
            json::required("battery", &P::battery),
            json::optional("prev_area", &P::prev_area),
            json::optional("prev_fence", &P::prev_fence),
            json::required("area_change_ts", &P::area_change_ts),
            json::required("fence_change_ts", &P::fence_change_ts),
            json::optional("sos_btn_on_ts", &P::sos_btn_on_ts),
            json::optional("sos_fall_on_ts", &P::sos_fall_on_ts),
            json::required("prev_battery", &P::prev_battery),
            json::optional("battery_change_ts", &P::battery_change_ts),
            json::defaulted("custom_data", &P::custom_data, deserialize_custom_data),
            json::defaulted("prev_custom_data", &P::prev_custom_data, deserialize_custom_data),
            json::defaulted("custom_data_change_ts", &P::custom_data_change_ts, deserialize_timestamp_list),
        };
    }
};

}  // namespace tarnwick
