// The table of alarm-type names (UTF-8; sent to devices in GBK).
#include "sound/alarm_type_names.hpp"

namespace tarnwick {

const std::map<std::uint8_t, std::string_view>& ALARM_TYPE_NAMES() {
    static const auto* names = new std::map<std::uint8_t, std::string_view>{
        {1, "超员报警"},           // over-capacity
        {2, "越界报警"},           // boundary crossing
        {3, "串岗报警"},           // post leaving
        {4, "静止报警"},           // motionless
        {5, "滞留报警"},           // lingering
        {6, "聚集报警"},           // gathering
        {7, "作业票关联报警"},     // work permit
        {8, "一般撤离报警"},       // general evacuation
        {9, "紧急撤离报警"},       // emergency evacuation
        {10, "巡检线路异常报警"},  // inspection route
    };
    return *names;
}

std::optional<std::string_view> alarm_type_name(std::uint8_t code) {
    const auto& names = ALARM_TYPE_NAMES();
    auto it = names.find(code);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

}  // namespace tarnwick
