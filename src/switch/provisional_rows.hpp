// Stand-ins for the switch rows until their own module lands; same names and columns.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/rowbinary.hpp"

namespace tarnwick {

// Fields are read in the order COLUMNS lists them. Reading stops at the first field the reader
// cannot supply and returns that error, so a partly read row never reaches the caller.
struct AreaSwitch {
    std::string user_id;
    std::uint16_t area = 0;
    std::int64_t ts = 0;

    static constexpr std::array<std::string_view, 3> COLUMNS{"user_id", "area", "ts"};
    static Result<AreaSwitch> read_row(RowBinaryReader& r) {
        AreaSwitch row;
        auto u = r.string(); if (!u) return std::move(u).error(); row.user_id = std::move(*u);
        auto a = r.u16(); if (!a) return std::move(a).error(); row.area = *a;
        auto t = r.i64(); if (!t) return std::move(t).error(); row.ts = *t;
        return row;
    }
    // Writes the fields in the order read_row reads them, so a written row reads back equal.
    void write_row(RowBinaryWriter& w) const { w.string(user_id); w.u16(area); w.i64(ts); }
};

// Same layout as AreaSwitch, with the number column named fence. COLUMNS, read_row and write_row
// must keep one field order.
struct FenceSwitch {
    std::string user_id;
    std::uint16_t fence = 0;
    std::int64_t ts = 0;

    static constexpr std::array<std::string_view, 3> COLUMNS{"user_id", "fence", "ts"};
    static Result<FenceSwitch> read_row(RowBinaryReader& r) {
        FenceSwitch row;
        auto u = r.string(); if (!u) return std::move(u).error(); row.user_id = std::move(*u);
        auto f = r.u16(); if (!f) return std::move(f).error(); row.fence = *f;
        auto t = r.i64(); if (!t) return std::move(t).error(); row.ts = *t;
        return row;
    }
    void write_row(RowBinaryWriter& w) const { w.string(user_id); w.u16(fence); w.i64(ts); }
};

}  // namespace tarnwick
