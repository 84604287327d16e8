// Conditions of individual rules, tested on every position report of a device. Each variant is a
// record of named fields (Sos and Fall have none), so that it is always written as an object.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "alarm/levels.hpp"
#include "json/fields.hpp"

namespace tarnwick {

namespace individual {

// SOS button pressed (bit 0 of the report's sos value newly set).
struct Sos {
    static constexpr auto fields() { return std::tuple{}; }
    friend bool operator==(const Sos&, const Sos&) = default;
};

// Fall detected (bit 1 of the report's sos value newly set).
struct Fall {
    static constexpr auto fields() { return std::tuple{}; }
    friend bool operator==(const Fall&, const Fall&) = default;
};

// The battery value dropped from above `battery` to at most `battery`.
struct Battery {
    std::uint8_t battery = 0;
    static constexpr auto fields() { return std::tuple{json::required("battery", &Battery::battery)}; }
    friend bool operator==(const Battery&, const Battery&) = default;
};

// The device's current fence is one of `fences`.
struct FenceInside {
    std::vector<std::uint16_t> fences;
    static constexpr auto fields() { return std::tuple{json::required("fences", &FenceInside::fences)}; }
    friend bool operator==(const FenceInside&, const FenceInside&) = default;
};

// The device's current fence is none of `fences`.
struct FenceOutside {
    std::vector<std::uint16_t> fences;
    static constexpr auto fields() { return std::tuple{json::required("fences", &FenceOutside::fences)}; }
    friend bool operator==(const FenceOutside&, const FenceOutside&) = default;
};

// The device has just entered `fence`, coming from a fence not excluded. An absent list and an
// empty one both exclude nothing but are stored back as they came (null vs []).
struct FenceEnter {
    std::uint16_t fence = 0;
    std::optional<std::vector<std::uint16_t>> exclude_prev_fences;
    static constexpr auto fields() {
        return std::tuple{json::required("fence", &FenceEnter::fence),
                          json::optional("exclude_prev_fences", &FenceEnter::exclude_prev_fences)};
    }
    friend bool operator==(const FenceEnter&, const FenceEnter&) = default;
};

// The device has just left `fence`.
struct FenceExit {
    std::uint16_t fence = 0;
    static constexpr auto fields() { return std::tuple{json::required("fence", &FenceExit::fence)}; }
    friend bool operator==(const FenceExit&, const FenceExit&) = default;
};

// The device stays in `fence`; the time since its last fence change is graded by `levels`.
struct FenceStay {
    std::uint16_t fence = 0;
    AlarmLevels levels{};
    static constexpr auto fields() {
        return std::tuple{json::required("fence", &FenceStay::fence), json::required("levels", &FenceStay::levels)};
    }
    friend bool operator==(const FenceStay&, const FenceStay&) = default;
};

// The device is outside all of `fences`; the time since its last fence change is graded by `levels`.
struct FenceLeave {
    std::vector<std::uint16_t> fences;
    AlarmLevels levels{};
    static constexpr auto fields() {
        return std::tuple{json::required("fences", &FenceLeave::fences), json::required("levels", &FenceLeave::levels)};
    }
    friend bool operator==(const FenceLeave&, const FenceLeave&) = default;
};

}  // namespace individual

// The order of the alternatives is the variant index, the order of the names in errors and the
// order of the rule tables of the engine.
struct IndividualAlarm : std::variant<individual::Sos, individual::Fall, individual::Battery, individual::FenceInside,
                                      individual::FenceOutside, individual::FenceEnter, individual::FenceExit,
                                      individual::FenceStay, individual::FenceLeave> {
    using variant::variant;
    static constexpr std::string_view type_name = "IndividualAlarm";
    static constexpr auto variants() {
        using namespace individual;
        return std::tuple{json::struct_variant<Sos>("Sos"),
                          json::struct_variant<Fall>("Fall"),
                          json::struct_variant<Battery>("Battery"),
                          json::struct_variant<FenceInside>("FenceInside"),
                          json::struct_variant<FenceOutside>("FenceOutside"),
                          json::struct_variant<FenceEnter>("FenceEnter"),
                          json::struct_variant<FenceExit>("FenceExit"),
                          json::struct_variant<FenceStay>("FenceStay"),
                          json::struct_variant<FenceLeave>("FenceLeave")};
    }
    friend bool operator==(const IndividualAlarm&, const IndividualAlarm&) = default;
};

}  // namespace tarnwick
