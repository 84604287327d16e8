// Schema texts and how the configured names are placed into them.
#include "clickhouse/schema.hpp"

#include <string_view>
#include <utility>

#include "clickhouse/sql.hpp"

namespace tarnwick::clickhouse {

namespace {

// Templates: statements separated by ";" (no name ever goes into a template before it is
// split, so a ";" in a name cannot cut a statement). Markers, filled in one left-to-right
// pass that never rescans what it inserted:
//   @DB@ database as a name       @DBS@ database inside a string literal
//   @CL@ cluster as a name        @CLS@ cluster inside a string literal
//   @TTL@ retention in days
// The single-node tables that the batch writers fill keep a deduplication window, set by ALTER so
// that tables made by an earlier version get it too: a batch sent again with its token after a
// time-out is then stored once.
constexpr std::string_view SINGLE_NODE = R"sql(
-- 创建数据库（可选）
CREATE DATABASE IF NOT EXISTS @DB@;

-- 报警记录表
CREATE TABLE IF NOT EXISTS @DB@.alarm_records
(
    alarm_id String, -- 表示类型
    id String, -- 记录 ID
    level UInt8, -- 告警等级
    status String, -- 状态
    position Array(Float64), -- 位置
    area UInt16, -- 区域
    fence UInt16, -- 围栏
    users Array(String), -- 用户
    macs Array(UInt64), -- MAC 地址
    data Float32, -- 数据
    created_at Int64, -- 创建时间戳
    updated_at Int64 -- 更新时间戳
)
ENGINE = ReplacingMergeTree(updated_at)
PARTITION BY toYYYYMM(toDateTime(created_at / 1000))
ORDER BY (id)
TTL toDateTime(created_at / 1000) + INTERVAL 365 DAY;

-- 报警处理表
CREATE TABLE IF NOT EXISTS @DB@.alarm_actions
(
    record_id String, -- 记录 ID
    status String, -- 'resolved' | 'ignored'
    remark String, -- 备注
    created_at Int64 -- 时间戳
)
ENGINE = MergeTree
PARTITION BY toYYYYMM(toDateTime(created_at / 1000))
ORDER BY (record_id, created_at)
TTL toDateTime(created_at / 1000) + INTERVAL 365 DAY;

-- 报警处理表 Materialized View
CREATE MATERIALIZED VIEW IF NOT EXISTS @DB@.mv_alarm_update
TO @DB@.alarm_records
AS
SELECT
    r.alarm_id AS alarm_id,
    r.id AS id,
    r.level AS level,
    a.status AS status,
    r.position AS position,
    r.area AS area,
    r.fence AS fence,
    r.users AS users,
    r.macs AS macs,
    r.data AS data,
    r.created_at AS created_at,
    a.created_at AS updated_at
FROM @DB@.alarm_actions AS a
INNER JOIN @DB@.alarm_records AS r ON a.record_id = r.id;

-- 区域切换表
CREATE TABLE IF NOT EXISTS @DB@.area_switches
(
    user_id String, -- 用户 ID
    area UInt16, -- 区域
    ts Int64 -- 时间戳
)
ENGINE = MergeTree
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (user_id, ts)
TTL toDateTime(ts / 1000) + INTERVAL 365 DAY;

-- 围栏切换表
CREATE TABLE IF NOT EXISTS @DB@.fence_switches
(
    user_id String, -- 用户 ID
    fence UInt16, -- 围栏
    ts Int64 -- 时间戳
)
ENGINE = MergeTree
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (user_id, ts)
TTL toDateTime(ts / 1000) + INTERVAL 365 DAY;

-- 报警记录表：重试去重窗口（已有的表也设置）
ALTER TABLE @DB@.alarm_records MODIFY SETTING non_replicated_deduplication_window = 1000;

-- 区域切换表：重试去重窗口
ALTER TABLE @DB@.area_switches MODIFY SETTING non_replicated_deduplication_window = 1000;

-- 围栏切换表：重试去重窗口
ALTER TABLE @DB@.fence_switches MODIFY SETTING non_replicated_deduplication_window = 1000;
)sql";

// Alarm records go to the shards by a hash of their id, not by rand(): every version of one
// record (the pending one and those the view writes for its actions) then lives on one shard,
// where ReplacingMergeTree and FINAL can see them together. The area and fence switch pairs at
// the end exist so that the switch inserts and reads of the service work in the cluster form as
// well; their rows go to the shards by a hash of the row. For all three tables that the batch
// writers fill, a batch sent again after a time-out is split over the shards as on its first
// try, so each shard gets the same block, which its replicated table recognises by the token
// and stores once.
constexpr std::string_view CLUSTER = R"sql(
-- 创建数据库（可选）
CREATE DATABASE IF NOT EXISTS @DB@ ON CLUSTER @CL@;

-- 1. 告警记录表 Shard
CREATE TABLE IF NOT EXISTS @DB@.alarm_records_shard
ON CLUSTER @CL@
(
    alarm_id String, -- 表示类型
    id String, -- 记录 ID
    level UInt8, -- 告警等级
    status String, -- 状态
    position Array(Float64), -- 位置
    area UInt16, -- 区域
    fence UInt16, -- 围栏
    users Array(String), -- 用户
    macs Array(UInt64), -- MAC 地址
    data Float32, -- 数据
    created_at Int64, -- 创建时间戳
    updated_at Int64 -- 更新时间戳
)
ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/@DBS@/alarm_records_shard', '{replica}', updated_at)
PARTITION BY toYYYYMM(toDateTime(created_at / 1000))
ORDER BY (id)
TTL toDateTime(created_at / 1000) + INTERVAL @TTL@ DAY;

-- 2. 告警记录表 Distributed
CREATE TABLE IF NOT EXISTS @DB@.alarm_records
ON CLUSTER @CL@
(
    alarm_id String, -- 表示类型
    id String, -- 记录 ID
    level UInt8, -- 告警等级
    status String, -- 状态
    position Array(Float64), -- 位置
    area UInt16, -- 区域
    fence UInt16, -- 围栏
    users Array(String), -- 用户
    macs Array(UInt64), -- MAC 地址
    data Float32, -- 数据
    created_at Int64, -- 创建时间戳
    updated_at Int64 -- 更新时间戳
)
ENGINE = Distributed('@CLS@', '@DBS@', 'alarm_records_shard', cityHash64(id));

-- 3. 告警动作表 Shard
CREATE TABLE IF NOT EXISTS @DB@.alarm_actions_shard
ON CLUSTER @CL@
(
    record_id String, -- 记录 ID
    status String, -- 'resolved' | 'ignored'
    remark String, -- 备注
    created_at Int64 -- 时间戳
)
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/@DBS@/alarm_actions_shard', '{replica}')
PARTITION BY toYYYYMM(toDateTime(created_at / 1000))
ORDER BY (record_id, created_at)
TTL toDateTime(created_at / 1000) + INTERVAL @TTL@ DAY;

-- 4. 告警动作表 Distributed
CREATE TABLE IF NOT EXISTS @DB@.alarm_actions
ON CLUSTER @CL@
(
    record_id String, -- 记录 ID
    status String, -- 'resolved' | 'ignored'
    remark String, -- 备注
    created_at Int64 -- 时间戳
)
ENGINE = Distributed('@CLS@', '@DBS@', 'alarm_actions_shard', rand());

-- 报警处理表 Materialized View
CREATE MATERIALIZED VIEW IF NOT EXISTS @DB@.mv_alarm_update
TO @DB@.alarm_records
AS
SELECT
    r.alarm_id AS alarm_id,
    r.id AS id,
    r.level AS level,
    a.status AS status,
    r.position AS position,
    r.area AS area,
    r.fence AS fence,
    r.users AS users,
    r.macs AS macs,
    r.data AS data,
    r.created_at AS created_at,
    a.created_at AS updated_at
FROM @DB@.alarm_actions AS a
INNER JOIN @DB@.alarm_records AS r ON a.record_id = r.id;

-- 5. 区域切换表 Shard
CREATE TABLE IF NOT EXISTS @DB@.area_switches_shard
ON CLUSTER @CL@
(
    user_id String, -- 用户 ID
    area UInt16, -- 区域
    ts Int64 -- 时间戳
)
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/@DBS@/area_switches_shard', '{replica}')
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (user_id, ts)
TTL toDateTime(ts / 1000) + INTERVAL @TTL@ DAY;

-- 6. 区域切换表 Distributed
CREATE TABLE IF NOT EXISTS @DB@.area_switches
ON CLUSTER @CL@
(
    user_id String, -- 用户 ID
    area UInt16, -- 区域
    ts Int64 -- 时间戳
)
ENGINE = Distributed('@CLS@', '@DBS@', 'area_switches_shard', cityHash64(user_id, ts));

-- 7. 围栏切换表 Shard
CREATE TABLE IF NOT EXISTS @DB@.fence_switches_shard
ON CLUSTER @CL@
(
    user_id String, -- 用户 ID
    fence UInt16, -- 围栏
    ts Int64 -- 时间戳
)
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/@DBS@/fence_switches_shard', '{replica}')
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (user_id, ts)
TTL toDateTime(ts / 1000) + INTERVAL @TTL@ DAY;

-- 8. 围栏切换表 Distributed
CREATE TABLE IF NOT EXISTS @DB@.fence_switches
ON CLUSTER @CL@
(
    user_id String, -- 用户 ID
    fence UInt16, -- 围栏
    ts Int64 -- 时间戳
)
ENGINE = Distributed('@CLS@', '@DBS@', 'fence_switches_shard', cityHash64(user_id, ts));
)sql";

struct Marker {
    std::string_view text;
    std::string value;
};

std::string fill(std::string_view piece, const std::vector<Marker>& markers) {
    std::string out;
    std::size_t i = 0;
    while (i < piece.size()) {
        bool matched = false;
        for (const auto& m : markers) {
            if (piece.substr(i, m.text.size()) == m.text) {
                out += m.value;
                i += m.text.size();
                matched = true;
                break;
            }
        }
        if (!matched) out.push_back(piece[i++]);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    // The templates hold ASCII white space only around their statements.
    constexpr std::string_view WS = " \t\r\n";
    auto b = s.find_first_not_of(WS);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(WS);
    return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> schema_statements(const std::string& database, const std::optional<std::string>& cluster,
                                           const std::string& retention_days) {
    std::vector<Marker> markers{{"@DBS@", escape_sql_string(database)}, {"@DB@", sql_identifier(database)}};
    if (cluster) {
        markers.push_back({"@CLS@", escape_sql_string(*cluster)});
        markers.push_back({"@CL@", sql_identifier(*cluster)});
        markers.push_back({"@TTL@", retention_days});
    }
    std::string_view text = cluster ? CLUSTER : SINGLE_NODE;
    std::vector<std::string> statements;
    while (!text.empty()) {
        auto semi = text.find(';');
        auto piece = trim(text.substr(0, semi));
        if (!piece.empty()) statements.push_back(fill(piece, markers));
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
    return statements;
}

}  // namespace tarnwick::clickhouse
