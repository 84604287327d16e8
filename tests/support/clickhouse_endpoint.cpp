// Helpers for tests against the ClickHouse endpoint.
#include "clickhouse_endpoint.hpp"

#include <algorithm>
#include <utility>

#include "base/clock.hpp"
#include "http_client.hpp"
#include "url/url.hpp"

namespace tarnwick::test {
namespace {

// Checks each pair of adjacent bytes of `ts`, from the low end: both bytes white space, and at
// least one of them a line feed. For ts = 0x0a0a (2570), k=0 gives a=b=0x0a, so the result is
// true.
bool forms_blank_line(std::int64_t ts) {
    auto ws = [](unsigned b) { return b == ' ' || (b >= 0x09 && b <= 0x0d); };
    for (int k = 0; k < 7; ++k) {
        unsigned a = (static_cast<std::uint64_t>(ts) >> (8 * k)) & 0xff;
        unsigned b = (static_cast<std::uint64_t>(ts) >> (8 * (k + 1))) & 0xff;
        if (ws(a) && ws(b) && (a == 0x0a || b == 0x0a)) return true;
    }
    return false;
}

}  // namespace

std::string clickhouse_uri_with_database(const std::string& uri, const std::string& database) {
    auto scheme_end = uri.find("://");
    auto path = uri.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    std::string base = path == std::string::npos ? uri : uri.substr(0, path);
    return base + "/" + database;
}

bool set_endpoint_faults(const std::string& uri, const std::string& database, const std::string& faults) {
    auto parsed = url::Url::parse(uri);
    if (!parsed || !parsed->port()) return false;
    std::string target = "/test-control?database=" + database;
    if (!faults.empty()) target += "&" + faults;
    return http_request(*parsed->port(), "POST", target).status == 200;
}

// A hit at offset i moves base just past it, and `i = -1` restarts the scan at 0. With n=3 and
// base+1 bad, base becomes base+2, and all three values are checked again.
std::int64_t safe_ts_base(std::int64_t n) {
    std::int64_t base = now_millis();
    for (std::int64_t i = 0; i < n; ++i) {
        if (forms_blank_line(base + i)) {
            base += i + 1;
            i = -1;
        }
    }
    return base;
}

Result<CountRow> CountRow::read_row(RowBinaryReader& r) {
    auto n = r.u64();
    if (!n) return std::move(n).error();
    return CountRow{*n};
}

Result<PartRow> PartRow::read_row(RowBinaryReader& r) {
    PartRow p;
    auto name = r.string();
    if (!name) return std::move(name).error();
    p.name = std::move(*name);
    auto lo = r.i64();
    if (!lo) return std::move(lo).error();
    auto hi = r.i64();
    if (!hi) return std::move(hi).error();
    auto n = r.u64();
    if (!n) return std::move(n).error();
    p.min_ts = *lo;
    p.max_ts = *hi;
    p.rows = *n;
    return p;
}

// The block number is the text after the first underscore; stoull stops at the next underscore, so
// "all_7_7_0" gives block 7. A name with nothing numeric there throws.
std::vector<Part> parts_in_block_order(const std::vector<PartRow>& rows, std::int64_t base) {
    std::vector<Part> out;
    for (const auto& r : rows) {
        auto first = r.name.find('_');
        out.push_back(Part{std::stoull(r.name.substr(first + 1)), r.min_ts - base, r.max_ts - base, r.rows});
    }
    std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.block < b.block; });
    return out;
}

}  // namespace tarnwick::test
