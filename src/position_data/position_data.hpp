// One position report of one tag, as the positioning product sends it; read only, never written.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"
#include "position_data/null_readers.hpp"

namespace tarnwick {

struct PositionData {
    std::uint64_t mac = 0;
    std::int64_t ts = 0;
    std::uint8_t located_by = 0;
    std::uint8_t reliability = 0;
    std::uint8_t sos = 0;  // bit 0: SOS button, bit 1: fall detected
    std::uint8_t battery = 0;
    std::uint16_t area = 0;
    std::uint16_t fence = 0;
    double latitude = 0;
    double longitude = 0;
    float height = 0;
    float speed = 0;
    std::vector<float> custom_data;

    static constexpr std::string_view type_name = "PositionData";
    // Every key is required, even those whose null has a meaning.
    static constexpr auto fields() {
        using P = PositionData;
        return std::tuple{
            json::required("mac", &P::mac),
            json::required("ts", &P::ts),
            json::required("located_by", &P::located_by),
            json::required("reliability", &P::reliability),
            json::required("sos", &P::sos),
            json::required("battery", &P::battery),
            json::required("area", &P::area),
            json::required("fence", &P::fence),
            json::required("latitude", &P::latitude, deserialize_f64_or_nan),
            json::required("longitude", &P::longitude, deserialize_f64_or_nan),
            json::required("height", &P::height, deserialize_f32_or_nan),
            json::required("speed", &P::speed, deserialize_f32_or_nan),
            json::required("custom_data", &P::custom_data, deserialize_custom_data),
        };
    }
};

}  // namespace tarnwick
