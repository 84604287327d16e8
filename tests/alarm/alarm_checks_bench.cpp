// CPU cost of the per-report checks for a report that runs all of them over loaded tables without
// raising anything: locks, group tests, time windows and conditions (no Redis, no publication).
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "alarm/alarm.hpp"
#include "alarm/tables.hpp"
#include "position_data/process.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;

// Ten rules of every kind; none applies to the report below (other fences, another group).
void load_rules(asio::io_context& ioc) {
    const char* kinds[] = {
        R"({"Sos":{}})",
        R"({"Fall":{}})",
        R"({"Battery":{"battery":5}})",
        R"({"FenceInside":{"fences":[1,2,3]}})",
        R"({"FenceOutside":{"fences":[305]}})",
        R"({"FenceEnter":{"fence":7,"exclude_prev_fences":null}})",
        R"({"FenceExit":{"fence":7}})",
        R"({"FenceStay":{"fence":7,"levels":[[0,null],null,null,null]}})",
        R"({"FenceLeave":{"fences":[1],"levels":[[0,null],null,null,null]}})",
    };
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            for (const char* kind : kinds) {
                for (int i = 0; i < 10; ++i) {
                    // Rules whose condition would hold belong to another group.
                    const std::string k = kind;
                    const bool other_group = k.find("Sos") != std::string::npos ||
                                             k.find("Fall") != std::string::npos ||
                                             k.find("FenceLeave") != std::string::npos;
                    auto rule = read_alarm(fmt::format(R"({{"id":"r{}-{}","level":1,"time_window_ms":1000,"cron":null,)"
                                                       R"("data":{{"Individual":{}}},"groups":{}}})",
                                                       kind, i, kind, other_group ? R"(["north"])" : "null"));
                    if (!rule) continue;
                    auto id = rule->id;
                    auto* condition = std::get_if<IndividualAlarm>(&json::as_variant(rule->data));
                    auto table = co_await INDIVIDUAL_ALARM_TABLES()[individual_kind(*condition)].write();
                    table->emplace(id, load_alarm(std::move(*rule)));
                }
            }
        },
        asio::detached);
    ioc.run();
    ioc.restart();
}

void BM_ChecksOfOneReport(benchmark::State& state) {
    asio::io_context ioc;
    load_rules(ioc);
    Position p;
    p.user = "u-1043";
    p.group = "tunnel-east";
    p.mac = 18446744073709;
    p.ts = 1'700'000'002'000;
    p.fence = 305;
    p.prev_fence = 304;
    p.battery = 76;
    p.prev_battery = 77;
    const PositionChanges all{true, true, true, true};
    for (auto _ : state) {
        asio::co_spawn(ioc, run_position_checks(p, all), asio::detached);
        ioc.run();
        ioc.restart();
    }
    state.SetLabel("90 rules, none firing");
}
BENCHMARK(BM_ChecksOfOneReport);

}  // namespace
}  // namespace tarnwick
