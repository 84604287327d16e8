SELECT
    multiIf(
        GROUPING(status) = 0, 'status', GROUPING(level) = 0, 'level', GROUPING(alarm_id) = 0, 'alarm_id', GROUPING(area) = 0, 'area', GROUPING(fence) = 0, 'fence','unknown'
    ) AS dimension,
    multiIf(
        GROUPING(status) = 0, toString(status), GROUPING(level) = 0, toString(level), GROUPING(alarm_id) = 0, toString(alarm_id), GROUPING(area) = 0, toString(area), GROUPING(fence) = 0, toString(fence),'unknown'
    ) AS value,
    count(*) AS count
FROM alarm_records
FINAL 
GROUP BY GROUPING SETS ((status), (level), (alarm_id), (area), (fence))