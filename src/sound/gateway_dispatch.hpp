// The message that sends alarm texts and sound commands to field devices through the positioning
// gateway; each member names the way the gateway delivers what it lists.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"
#include "sound/mac_payload.hpp"
#include "sound/topic_payload.hpp"

namespace tarnwick {

struct GatewayDispatch {
    std::optional<std::vector<MacPayload>> tcp;
    std::optional<std::vector<MacPayload>> udp;
    std::optional<std::vector<TopicPayload>> mqtt;

    static constexpr std::string_view type_name = "GatewayDispatch";
    static constexpr auto fields() {
        using G = GatewayDispatch;
        return std::tuple{json::optional("tcp", &G::tcp), json::optional("udp", &G::udp),
                          json::optional("mqtt", &G::mqtt)};
    }
};

}  // namespace tarnwick
