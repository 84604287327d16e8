// Stand-ins for the position records until their own module lands; same names and fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace tarnwick {

// One report of one tag as it arrives in a message; every key must be present, and a null
// latitude, longitude, height or speed is read as NaN.
struct PositionData {
    std::uint64_t mac = 0;
    std::int64_t ts = 0;
    std::uint8_t located_by = 0;
    std::uint8_t reliability = 0;
    // Bit 0 is the SOS button and bit 1 is fall detected, as the state update reads them with sos
    // & 1 and (sos >> 1) & 1.
    std::uint8_t sos = 0;
    std::uint8_t battery = 0;
    std::uint16_t area = 0;
    std::uint16_t fence = 0;
    double latitude = 0;
    double longitude = 0;
    float height = 0;
    float speed = 0;
    // A null list is read as empty, and a null element inside the array as NaN.
    std::vector<float> custom_data;

    static constexpr std::string_view type_name = "PositionData";
    // Each entry pairs a JSON key with a member and, where null has a meaning, the codec that
    // reads it.
    static constexpr auto fields() {
        return std::tuple{
            json::required("mac", &PositionData::mac),
            json::required("ts", &PositionData::ts),
            json::required("located_by", &PositionData::located_by),
            json::required("reliability", &PositionData::reliability),
            json::required("sos", &PositionData::sos),
            json::required("battery", &PositionData::battery),
            json::required("area", &PositionData::area),
            json::required("fence", &PositionData::fence),
            json::required("latitude", &PositionData::latitude, json::null_as_nan),
            json::required("longitude", &PositionData::longitude, json::null_as_nan),
            json::required("height", &PositionData::height, json::null_as_nan),
            json::required("speed", &PositionData::speed, json::null_as_nan),
            json::required("custom_data", &PositionData::custom_data,
                           json::null_as_empty<json::ListOf<json::NullAsNaN>>),
        };
    }
};

// One message: its kind and the reports it carries, each read as a PositionData.
struct Payload {
    std::string kind;
    std::vector<PositionData> data;

    static constexpr std::string_view type_name = "Payload";
    static constexpr auto fields() {
        // The kind member is declared under "kind" with .key("type") applied to that declaration.
        return std::tuple{json::required("kind", &Payload::kind).key("type"), json::required("data", &Payload::data)};
    }
};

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
    std::uint8_t sos = 0;
    std::uint8_t battery = 0;
    // These previous values may be null, so the first change of a device has nothing to compare
    // with.
    std::optional<std::uint16_t> prev_area;
    std::optional<std::uint16_t> prev_fence;
    std::int64_t area_change_ts = 0;
    std::int64_t fence_change_ts = 0;
    std::optional<std::int64_t> sos_btn_on_ts;
    std::optional<std::int64_t> sos_fall_on_ts;
    std::uint8_t prev_battery = 0;
    std::optional<std::int64_t> battery_change_ts;
    // These three lists are defaulted, so cached entries written before they existed, which lack
    // the keys, are read as empty lists.
    std::vector<float> custom_data;
    std::vector<float> prev_custom_data;
    std::vector<std::int64_t> custom_data_change_ts;

    static constexpr std::string_view type_name = "Position";
    static constexpr auto fields() {
        // The order here is the order of the written JSON text, which the quick reader's literal
        // key checks depend on.
        return std::tuple{
            json::required("user", &Position::user),
            json::optional("group", &Position::group),
            json::required("mac", &Position::mac),
            json::required("ts", &Position::ts),
            json::required("located_by", &Position::located_by),
            json::required("longitude", &Position::longitude, json::null_as_nan),
            json::required("latitude", &Position::latitude, json::null_as_nan),
            json::required("height", &Position::height, json::null_as_nan),
            json::required("area", &Position::area),
            json::required("fence", &Position::fence),
            json::required("sos", &Position::sos),
            json::required("battery", &Position::battery),
            json::optional("prev_area", &Position::prev_area),
            json::optional("prev_fence", &Position::prev_fence),
            json::required("area_change_ts", &Position::area_change_ts),
            json::required("fence_change_ts", &Position::fence_change_ts),
            json::optional("sos_btn_on_ts", &Position::sos_btn_on_ts),
            json::optional("sos_fall_on_ts", &Position::sos_fall_on_ts),
            json::required("prev_battery", &Position::prev_battery),
            json::optional("battery_change_ts", &Position::battery_change_ts),
            json::defaulted("custom_data", &Position::custom_data, json::null_as_empty<json::ListOf<json::NullAsNaN>>),
            json::defaulted("prev_custom_data", &Position::prev_custom_data,
                            json::null_as_empty<json::ListOf<json::NullAsNaN>>),
            json::defaulted("custom_data_change_ts", &Position::custom_data_change_ts, json::null_as_empty<>),
        };
    }
};

}  // namespace tarnwick
