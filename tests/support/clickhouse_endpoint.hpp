// The ClickHouse endpoint as the tests use it: databases of a test's own, ts values its inline
// INSERT data can carry, and rows that read counts and table parts back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "clickhouse/rowbinary.hpp"

namespace tarnwick::test {

// The endpoint URI with its path replaced by `database`.
std::string clickhouse_uri_with_database(const std::string& uri, const std::string& database);

// Sets the endpoint's test faults for `database` (see POST /test-control in
// scripts/clickhouse-endpoint), e.g. "late_ms=1500&late_count=1" or "refuse=bad&refuse_code=33";
// an empty `faults` clears them. False when the endpoint did not take them.
bool set_endpoint_faults(const std::string& uri, const std::string& database, const std::string& faults);

// A time near now from which `n` consecutive ts values are safe for the endpoint. It hands inline
// INSERT data to its engine as statement text, in which a blank line (a line feed, white space, a
// line feed) ends the data, so the ts values of a test keep such bytes out. The service's own rows
// meet a real server, which reads the data as a stream.
std::int64_t safe_ts_base(std::int64_t n);

// The one column of a `SELECT count() ...`.
struct CountRow {
    std::uint64_t count = 0;
    static constexpr std::array<std::string_view, 1> COLUMNS{"count"};
    static Result<CountRow> read_row(RowBinaryReader& r);
};

// One part of a table: its first block number and the row numbers (ts - base) it holds.
struct Part {
    std::uint64_t block = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::uint64_t rows = 0;
};

// A row of `SELECT _part, min(ts), max(ts), count() FROM <table> ... GROUP BY _part`.
struct PartRow {
    std::string name;
    std::int64_t min_ts = 0;
    std::int64_t max_ts = 0;
    std::uint64_t rows = 0;
    static constexpr std::array<std::string_view, 4> COLUMNS{"name", "min_ts", "max_ts", "rows"};
    static Result<PartRow> read_row(RowBinaryReader& r);
};

// The parts of `rows` in block order (a part is named "<partition>_<min block>_<max block>_<level>"),
// their row numbers counted from `base`.
std::vector<Part> parts_in_block_order(const std::vector<PartRow>& rows, std::int64_t base);

}  // namespace tarnwick::test
