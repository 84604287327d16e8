// Reading and writing a 23-member record, the size of the per-device state.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"

namespace {

namespace json = tarnwick::json;

// The record has 23 members, and fields() lists one descriptor per member in declaration order.
// Each descriptor marks its key as required, optional or defaulted and may name a reader.
struct State {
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
    std::optional<std::uint16_t> prev_area;
    std::optional<std::uint16_t> prev_fence;
    std::int64_t area_change_ts = 0;
    std::int64_t fence_change_ts = 0;
    std::optional<std::int64_t> sos_btn_on_ts;
    std::optional<std::int64_t> sos_fall_on_ts;
    std::uint8_t prev_battery = 0;
    std::optional<std::int64_t> battery_change_ts;
    std::vector<float> custom_data;
    std::vector<float> prev_custom_data;
    std::vector<std::int64_t> custom_data_change_ts;

    static constexpr std::string_view type_name = "State";
    static constexpr auto fields() {
        // The sample has a null inside custom_data, and read_state treats any failed read as an
        // error, so this reader must accept null elements in the float lists.
        constexpr auto floats = json::null_as_empty<json::ListOf<json::NullAsNaN>>;
        return std::tuple{
            json::required("user", &State::user),
            json::optional("group", &State::group),
            json::required("mac", &State::mac),
            json::required("ts", &State::ts),
            json::required("located_by", &State::located_by),
            json::required("longitude", &State::longitude, json::null_as_nan),
            json::required("latitude", &State::latitude, json::null_as_nan),
            json::required("height", &State::height, json::null_as_nan),
            json::required("area", &State::area),
            json::required("fence", &State::fence),
            json::required("sos", &State::sos),
            json::required("battery", &State::battery),
            json::optional("prev_area", &State::prev_area),
            json::optional("prev_fence", &State::prev_fence),
            json::required("area_change_ts", &State::area_change_ts),
            json::required("fence_change_ts", &State::fence_change_ts),
            json::optional("sos_btn_on_ts", &State::sos_btn_on_ts),
            json::optional("sos_fall_on_ts", &State::sos_fall_on_ts),
            json::required("prev_battery", &State::prev_battery),
            json::optional("battery_change_ts", &State::battery_change_ts),
            json::defaulted("custom_data", &State::custom_data, floats),
            json::defaulted("prev_custom_data", &State::prev_custom_data, floats),
            json::defaulted("custom_data_change_ts", &State::custom_data_change_ts, json::null_as_empty<>),
        };
    }
};

// This one sample exercises nulls in optional fields, a null list element, large integers and
// fractional coordinates.
const std::string state_text =
    R"({"user":"worker-0042","group":"shift-b","mac":187649984473770,"ts":1765720000123,"located_by":2,)"
    R"("longitude":113.93476212,"latitude":22.53861245,"height":36.6,"area":12,"fence":7,"sos":0,"battery":87,)"
    R"("prev_area":11,"prev_fence":null,"area_change_ts":1765719990000,"fence_change_ts":1765719000000,)"
    R"("sos_btn_on_ts":null,"sos_fall_on_ts":null,"prev_battery":88,"battery_change_ts":1765719500000,)"
    R"("custom_data":[1.5,null,20.25],"prev_custom_data":[1.5,0.5,20.0],)"
    R"("custom_data_change_ts":[1765719000000,1765719100000,1765719200000]})";

void read_state(benchmark::State& st) {
    for (auto _ : st) {
        auto r = json::from_json<State>(state_text);
        // SkipWithError marks the run failed instead of silently timing an error path.
        if (!r.ok()) st.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    // Throughput is iterations times the input length.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * state_text.size()));
}
BENCHMARK(read_state);

void write_state(benchmark::State& st) {
    // Parsing happens once, outside the timed loop, so only writing is measured.
    const State state = json::from_json<State>(state_text).value();
    std::string out;
    for (auto _ : st) {
        // Clearing rather than recreating out lets each pass append into the same string.
        out.clear();
        json::append_json(out, state);
        benchmark::DoNotOptimize(out.data());
    }
    // Each pass starts from an empty string, so out.size() is the length of one write.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * out.size()));
}
BENCHMARK(write_state);

// This times building a value tree from the record and reports no byte count.
void value_tree_state(benchmark::State& st) {
    const State state = json::from_json<State>(state_text).value();
    for (auto _ : st) {
        auto v = json::to_value(state);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(value_tree_state);

}  // namespace
