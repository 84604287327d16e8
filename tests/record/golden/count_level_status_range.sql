SELECT
    multiIf(
        GROUPING(level) = 0, 'level', GROUPING(status) = 0, 'status','unknown'
    ) AS dimension,
    multiIf(
        GROUPING(level) = 0, toString(level), GROUPING(status) = 0, toString(status),'unknown'
    ) AS value,
    count(*) AS count
FROM alarm_records
FINAL where created_at >= 1700000000000 and created_at <= -1
GROUP BY GROUPING SETS ((level), (status))