// The built service as a process, and what the end-to-end tests see of it from outside: reports
// sent over MQTT with the broker's own client, the messages it publishes (watched with the broker's
// subscriber), its HTTP answers and its live-event stream.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api_server.hpp"
#include "backends.hpp"
#include "hex.hpp"
#include "http_client.hpp"
#include "json/json.hpp"
#include "process.hpp"
#include "redis/hash.hpp"
#include "redis/pool.hpp"
#include "redis/run_async.hpp"
#include "service_env.hpp"

namespace tarnwick::e2e {

using namespace std::chrono_literals;

inline bool port_open(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// "127.0.0.1" and the port of a broker URI mqtt://host:port.
inline std::string mqtt_port(const std::string& uri) { return uri.substr(uri.rfind(':') + 1); }

// Messages on the topics under `filter`, as the broker delivers them to a subscriber of its own.
class Watch {
public:
    Watch(const std::string& mqtt_uri, const std::string& prefix)
        : port_(mqtt_port(mqtt_uri)),
          prefix_(prefix),
          sub_({"mosquitto_sub", "-h", "127.0.0.1", "-p", port_, "-v", "-t", prefix + "/#"}) {}

    // Waits until the subscription is in place (a probe message comes back).
    bool ready(std::chrono::milliseconds limit = 10s) {
        return eventually(
            [&] {
                publish(prefix_ + "/probe", "probe");
                return !on(prefix_ + "/probe").empty();
            },
            limit);
    }

    void publish(const std::string& topic, const std::string& payload) const {
        auto sent = test::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", port_, "-t", topic, "-m", payload});
        EXPECT_EQ(sent.status, 0) << sent.err;
    }

    // Payloads received on `topic` holding `needle`, in arrival order.
    std::vector<std::string> on(const std::string& topic, const std::string& needle = "") {
        std::vector<std::string> out;
        const std::string text = sub_.out();
        const std::string head = topic + " ";
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            if (end == std::string::npos) break;  // a line still being written
            std::string_view line(text.data() + at, end - at);
            if (line.starts_with(head)) {
                std::string payload(line.substr(head.size()));
                if (payload.find(needle) != std::string::npos) out.push_back(std::move(payload));
            }
            at = end + 1;
        }
        return out;
    }

    std::vector<std::string> wait(const std::string& topic, const std::string& needle, std::size_t n,
                                  std::chrono::milliseconds limit = 10s) {
        std::vector<std::string> found;
        eventually(
            [&] {
                found = on(topic, needle);
                return found.size() >= n;
            },
            limit);
        return found;
    }

private:
    std::string port_;
    std::string prefix_;
    test::Child sub_;
};

// The live-event stream of the service, read as it comes.
class LiveStream {
public:
    explicit LiveStream(std::uint16_t port) : conn_(port) {
        conn_.send("GET /web-sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
        head_ = conn_.read_reply(true);
    }
    bool open() const { return head_ && head_->status == 200; }
    // Everything received so far (chunk framing included).
    const std::string& text(std::chrono::milliseconds limit = 200ms) {
        seen_ += conn_.read_for(limit);
        return seen_;
    }
    std::size_t count(const std::string& what, std::size_t want, std::chrono::milliseconds limit = 10s) {
        std::size_t n = 0;
        eventually(
            [&] {
                n = occurrences(text(50ms), what);
                return n >= want;
            },
            limit);
        return n;
    }

private:
    test::HttpConnection conn_;
    std::optional<test::HttpReply> head_;
    std::string seen_;
};

using test::Stores;

// The process, with a key prefix and topics of its own.
class Service {
public:
    Service(Stores stores, std::string prefix) : stores_(std::move(stores)), prefix_(std::move(prefix)) {}

    std::map<std::string, std::optional<std::string>> env() const { return test::service_env(stores_, prefix_, port_); }

    // Starts the process; true once it serves HTTP and is connected to the broker.
    bool start(std::chrono::seconds limit = 60s) {
        process_ = std::make_unique<test::Child>(std::vector<std::string>{TWC_BINARY}, env());
        return process_->wait_for_output("Connected to MQTT broker", limit) &&
               eventually([&] { return port_open(port_); }, limit);
    }

    test::Child& process() { return *process_; }
    std::uint16_t port() const { return port_; }
    const std::string& prefix() const { return prefix_; }
    std::string alarm_topic() const { return prefix_ + "/alarm"; }
    std::string up_topic() const { return prefix_ + "/up"; }
    std::string input_topic() const { return prefix_ + "/in"; }
    std::string logs() const { return process_ ? process_->out() + process_->err() : ""; }

    test::HttpReply get(const std::string& target) const { return test::http_request(port_, "GET", target); }
    test::HttpReply send(const std::string& method, const std::string& target, const std::string& json) const {
        return test::http_request(port_, method, target, {{"Content-Type", "application/json"}}, json);
    }

    // The `count` of an answer {"count":n}, or -1.
    long long count(const std::string& target) const {
        auto reply = get(target);
        if (reply.status != 200) return -1;
        auto value = json::from_json<json::Value>(reply.body);
        if (!value.ok() || !value->find("count")) return -1;
        return static_cast<long long>(value->find("count")->as_u64());
    }

    // The `total_count` of a paged list, or -1.
    long long total(const std::string& target) const {
        auto reply = get(target);
        if (reply.status != 200) return -1;
        auto value = json::from_json<json::Value>(reply.body);
        if (!value.ok()) return -1;
        auto* pagination = value->find("pagination");
        if (!pagination || !pagination->find("total_count")) return -1;
        return static_cast<long long>(pagination->find("total_count")->as_u64());
    }

    // Binds devices to users of groups in the positioning product's hashes.
    Result<void> seed(test::Runner& runner,
                      const std::vector<std::tuple<std::uint64_t, std::string, std::string>>& devices) {
        std::vector<redis::Command> commands;
        for (const auto& device : devices) {
            const std::string& user = std::get<1>(device);
            commands.push_back(redis::Command{"HSET", prefix_ + "_binding", std::to_string(std::get<0>(device)), user});
            commands.push_back(
                redis::Command{"HSET", prefix_ + "_user", user, "{\"group\":\"" + std::get<2>(device) + "\"}"});
        }
        redis::Pool pool(stores_.redis_uri, prefix_);
        return runner.run([&]() -> boost::asio::awaitable<Result<void>> {
            auto conn = co_await redis::get_connection(pool);
            if (!conn) co_return std::move(conn).error();
            for (const auto& command : commands) {
                auto done = co_await redis::run_command(*conn, command);
                if (!done) co_return std::move(done).error();
            }
            co_return Result<void>();
        });
    }

private:
    Stores stores_;
    std::string prefix_;
    std::uint16_t port_ = test::free_port();
    std::unique_ptr<test::Child> process_;
};

// One position report message of one device.
struct Report {
    std::uint64_t mac = 0;
    std::int64_t ts = 0;
    int sos = 0;
    int battery = 90;
    int area = 1;
    int fence = 1;
    std::string custom_data = "[]";

    std::string message() const {
        return fmt::format(R"({{"type":"position","data":[{{"mac":{},"ts":{},"located_by":1,"reliability":1,)"
                           R"("sos":{},"battery":{},"area":{},"fence":{},"latitude":30.25,"longitude":120.5,)"
                           R"("height":1.5,"speed":0,"custom_data":{}}}]}})",
                           mac, ts, sos, battery, area, fence, custom_data);
    }
};

// A rule as PUT /alarms takes it.
inline std::string rule(const std::string& id, const std::string& data, std::int64_t window_ms,
                        const std::string& rest = R"("sound":null,"tts":null)") {
    return fmt::format(R"({{"id":"{}","level":2,"time_window_ms":{},"cron":null,"data":{},"extra":null,)"
                       R"("groups":["g1"],{}}})",
                       id, window_ms, data, rest);
}

// The ids of the records announced live for `alarm_id`, in the order announced.
inline std::vector<std::string> announced_record_ids(const std::string& stream, const std::string& alarm_id) {
    std::vector<std::string> ids;
    const std::string head = R"("alarm_id":")" + alarm_id + '"';
    const std::string key = R"("id":")";
    // The record's members come in key order: its id follows its alarm_id.
    for (auto at = stream.find(head); at != std::string::npos; at = stream.find(head, at)) {
        at = stream.find(key, at);
        if (at == std::string::npos) break;
        at += key.size();
        ids.push_back(stream.substr(at, stream.find('"', at) - at));
    }
    return ids;
}

// The id of the record announced live for `alarm_id` (the first one), or "".
inline std::string announced_record_id(const std::string& stream, const std::string& alarm_id) {
    auto ids = announced_record_ids(stream, alarm_id);
    return ids.empty() ? "" : ids.front();
}

// The pid of the server a private back-end started (its first unit of `kind`), or -1.
inline pid_t backend_pid(test::PrivateBackend& backend, const std::string& kind) {
    for (int n = 1; n < 10; ++n) {
        std::string unit;
        try {
            unit = backend.get(fmt::format("TWC_BACKEND_{}", n));
        } catch (const std::exception&) {
            continue;
        }
        // kind,port,pid,start,dir
        if (!unit.starts_with(kind + ",")) continue;
        auto second = unit.find(',', unit.find(',') + 1);
        return static_cast<pid_t>(std::stol(unit.substr(second + 1)));
    }
    return -1;
}

}  // namespace tarnwick::e2e
