// The alarm-rule routes. A replacement and the reload that makes it active run under the rule
// load's lock, so two replacements (or a replacement and a start-up retry) never interleave.
#include "http/alarms.hpp"

#include <string>
#include <utility>
#include <vector>

#include "alarm/alarm.hpp"
#include "alarm/reload.hpp"
#include "base/log.hpp"
#include "http/json_body.hpp"
#include "json/json.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "web_sse/web_sse.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;

namespace {

constexpr const char* LOG = "tarnwick::http";

}  // namespace

asio::awaitable<Response> get_alarms(redis::Pool& pool, Request) {
    // Each hash value is a rule's text as written by write_alarm in put_alarms; the values are
    // joined into the list without being parsed again.
    auto pairs = co_await redis::hgetall(pool, ALARM_RULES_KEY);
    if (!pairs) {
        LOG_ERROR(LOG, "{}", pairs.error().chain());
        co_return empty_answer(500);
    }
    std::string body = "[";
    for (const auto& [field, value] : *pairs) {
        // The size exceeds 1 only after an element follows "[", so commas fall between elements
        // and an empty hash gives "[]".
        if (body.size() > 1) body += ',';
        body += value;
    }
    body += ']';
    co_return json_answer(200, std::move(body));
}

asio::awaitable<Response> put_alarms(redis::Pool& pool, Request req) {
    auto rules = json_body<std::vector<Alarm>>(req);
    // The refusal (415, 413, 400 or 422) is sent as it is.
    if (!rules.ok()) co_return std::move(rules.refusal());

    redis::FieldValues hash;
    hash.reserve(rules.value().size());
    // Each hash field is the rule's id, and its value is the rule written back as text.
    for (const Alarm& rule : rules.value()) hash.emplace_back(rule.id, write_alarm(rule));

    auto outcome = co_await replace_alarm_settings(pool, std::move(hash));
    if (!outcome.stored) {
        LOG_ERROR(LOG, "{}", outcome.stored.error().chain());
        co_return empty_answer(500);
    }
    // The store has already succeeded here, so a retry of the request rewrites the same hash.
    if (!outcome.loaded) {
        LOG_ERROR(LOG, "alarm rules stored but not loaded: {}", outcome.loaded.error().chain());
        co_return empty_answer(500);
    }
    // Listeners are told only after both the store and the reload have succeeded.
    web_sse::notify_alarm_settings_updated(json::to_json(alarms_to_value(rules.value())));
    co_return empty_answer(204);
}

}  // namespace tarnwick::http
