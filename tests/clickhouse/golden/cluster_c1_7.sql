-- 创建数据库（可选）
CREATE DATABASE IF NOT EXISTS other_db ON CLUSTER c1;

-- 1. 告警记录表 Shard
CREATE TABLE IF NOT EXISTS other_db.alarm_records_shard
ON CLUSTER c1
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
ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/other_db/alarm_records_shard', '{replica}', updated_at)
PARTITION BY toYYYYMM(toDateTime(created_at / 1000))
ORDER BY (id)
TTL toDateTime(created_at / 1000) + INTERVAL 7 DAY;

-- 2. 告警记录表 Distributed
CREATE TABLE IF NOT EXISTS other_db.alarm_records
ON CLUSTER c1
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
ENGINE = Distributed('c1', 'other_db', 'alarm_records_shard', cityHash64(id));

-- 3. 告警动作表 Shard
CREATE TABLE IF NOT EXISTS other_db.alarm_actions_shard
ON CLUSTER c1
(
    record_id String, -- 记录 ID
    status String, -- 'resolved' | 'ignored'
    remark String, -- 备注
    created_at Int64 -- 时间戳
)
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/other_db/alarm_actions_shard', '{replica}')
PARTITION BY toYYYYMM(toDateTime(created_at / 1000))
ORDER BY (record_id, created_at)
TTL toDateTime(created_at / 1000) + INTERVAL 7 DAY;

-- 4. 告警动作表 Distributed
CREATE TABLE IF NOT EXISTS other_db.alarm_actions
ON CLUSTER c1
(
    record_id String, -- 记录 ID
    status String, -- 'resolved' | 'ignored'
    remark String, -- 备注
    created_at Int64 -- 时间戳
)
ENGINE = Distributed('c1', 'other_db', 'alarm_actions_shard', rand());

-- 报警处理表 Materialized View
CREATE MATERIALIZED VIEW IF NOT EXISTS other_db.mv_alarm_update
TO other_db.alarm_records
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
FROM other_db.alarm_actions AS a
INNER JOIN other_db.alarm_records AS r ON a.record_id = r.id;

-- 5. 区域切换表 Shard
CREATE TABLE IF NOT EXISTS other_db.area_switches_shard
ON CLUSTER c1
(
    user_id String, -- 用户 ID
    area UInt16, -- 区域
    ts Int64 -- 时间戳
)
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/other_db/area_switches_shard', '{replica}')
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (user_id, ts)
TTL toDateTime(ts / 1000) + INTERVAL 7 DAY;

-- 6. 区域切换表 Distributed
CREATE TABLE IF NOT EXISTS other_db.area_switches
ON CLUSTER c1
(
    user_id String, -- 用户 ID
    area UInt16, -- 区域
    ts Int64 -- 时间戳
)
ENGINE = Distributed('c1', 'other_db', 'area_switches_shard', cityHash64(user_id, ts));

-- 7. 围栏切换表 Shard
CREATE TABLE IF NOT EXISTS other_db.fence_switches_shard
ON CLUSTER c1
(
    user_id String, -- 用户 ID
    fence UInt16, -- 围栏
    ts Int64 -- 时间戳
)
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/other_db/fence_switches_shard', '{replica}')
PARTITION BY toYYYYMM(toDateTime(ts / 1000))
ORDER BY (user_id, ts)
TTL toDateTime(ts / 1000) + INTERVAL 7 DAY;

-- 8. 围栏切换表 Distributed
CREATE TABLE IF NOT EXISTS other_db.fence_switches
ON CLUSTER c1
(
    user_id String, -- 用户 ID
    fence UInt16, -- 围栏
    ts Int64 -- 时间戳
)
ENGINE = Distributed('c1', 'other_db', 'fence_switches_shard', cityHash64(user_id, ts));

