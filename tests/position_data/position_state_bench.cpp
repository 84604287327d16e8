// CPU cost in our code of one report of a known device that raises nothing: reading the user's group
// and the cached state, deriving the new state and writing it back as JSON (Redis time excluded).
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"
#include "position_data/derive.hpp"

namespace tarnwick {
namespace {

PositionData sample_report(std::int64_t ts) {
    PositionData r;
    r.mac = 18446744073709;
    r.ts = ts;
    r.located_by = 2;
    r.reliability = 90;
    r.sos = 0;
    r.battery = 76;
    r.area = 12;
    r.fence = 305;
    r.latitude = 31.230416;
    r.longitude = 121.473701;
    r.height = 12.5f;
    r.speed = 0.8f;
    r.custom_data = {36.6f, 71.0f, 0.25f, 1013.2f};
    return r;
}

void BM_KnownDeviceReport(benchmark::State& state) {
    const std::string user_json = R"({"id":"u-1043","name":"Wang Lei","group":"tunnel-east","phone":"13800000000"})";
    PositionData first = sample_report(1'700'000'000'000);
    Position cached = baseline_position(first, {"u-1043", "tunnel-east"});
    cached = derive_position(cached, sample_report(1'700'000'001'000), {"u-1043", "tunnel-east"}).position;
    const std::string cached_text = json::to_json(cached);
    const PositionData report = sample_report(1'700'000'002'000);

    for (auto _ : state) {
        auto group = group_from_user_json(user_json);
        auto previous = json::from_json<Position>(cached_text);
        DerivedPosition next = derive_position(*previous, report, {"u-1043", std::move(*group)});
        std::string written = json::to_json(next.position);
        benchmark::DoNotOptimize(written);
    }
    state.SetLabel(std::to_string(cached_text.size()) + " bytes of state");
}
BENCHMARK(BM_KnownDeviceReport);

}  // namespace
}  // namespace tarnwick
