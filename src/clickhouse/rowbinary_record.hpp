// RowBinary rows derived from a record's field declarations (json/fields.hpp): the columns are the
// fields in declaration order, named by their field names, so a row type declares its columns once
// for JSON and ClickHouse alike. Row types define write_row/read_row in their .cpp with these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "clickhouse/rowbinary.hpp"
#include "json/fields.hpp"

namespace tarnwick::rowbinary {

// The column names of R, in field order.
template <class R>
constexpr auto column_names() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                      R::fields());
}

// "INSERT INTO area_switches(`user_id`,`area`,`ts`) FORMAT RowBinary"
template <class R>
std::string insert_statement(std::string_view table) {
    std::string s = "INSERT INTO ";
    s += table;
    s += '(';
    bool first = true;
    for (std::string_view column : column_names<R>()) {
        if (!first) s += ',';
        first = false;
        s += '`';
        s += column;
        s += '`';
    }
    s += ") FORMAT RowBinary";
    return s;
}

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
inline constexpr bool no_row_form = false;

// The fewest bytes one value of T takes; bounds an element count by the bytes left.
template <class T>
constexpr std::size_t min_size() {
    if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value) return 1;
    else return sizeof(T);
}

template <class T>
void write_value(RowBinaryWriter& w, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) w.string(v);
    else if constexpr (std::is_same_v<T, std::uint8_t>) w.u8(v);
    else if constexpr (std::is_same_v<T, std::uint16_t>) w.u16(v);
    else if constexpr (std::is_same_v<T, std::uint32_t>) w.u32(v);
    else if constexpr (std::is_same_v<T, std::uint64_t>) w.u64(v);
    else if constexpr (std::is_same_v<T, std::int64_t>) w.i64(v);
    else if constexpr (std::is_same_v<T, float>) w.f32(v);
    else if constexpr (std::is_same_v<T, double>) w.f64(v);
    else if constexpr (is_vector<T>::value) {
        w.leb128(v.size());
        for (const auto& item : v) write_value(w, item);
    } else static_assert(no_row_form<T>, "no RowBinary form for this field type");
}

template <class T, class Read>
Result<void> take(Read&& read, T& out) {
    auto v = read();
    if (!v) return std::move(v).error();
    out = std::move(*v);
    return {};
}

template <class T>
Result<void> read_value(RowBinaryReader& r, T& out) {
    if constexpr (std::is_same_v<T, std::string>) return take([&] { return r.string(); }, out);
    else if constexpr (std::is_same_v<T, std::uint8_t>) return take([&] { return r.u8(); }, out);
    else if constexpr (std::is_same_v<T, std::uint16_t>) return take([&] { return r.u16(); }, out);
    else if constexpr (std::is_same_v<T, std::uint32_t>) return take([&] { return r.u32(); }, out);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return take([&] { return r.u64(); }, out);
    else if constexpr (std::is_same_v<T, std::int64_t>) return take([&] { return r.i64(); }, out);
    else if constexpr (std::is_same_v<T, float>) return take([&] { return r.f32(); }, out);
    else if constexpr (std::is_same_v<T, double>) return take([&] { return r.f64(); }, out);
    else if constexpr (is_vector<T>::value) {
        using Item = typename T::value_type;
        // The count is checked against the bytes left before anything is reserved.
        auto n = r.count(min_size<Item>());
        if (!n) return std::move(n).error();
        out.clear();
        out.reserve(static_cast<std::size_t>(*n));
        for (std::uint64_t i = 0; i < *n; ++i) {
            Item item{};
            if (auto ok = read_value(r, item); !ok) return ok;
            out.push_back(std::move(item));
        }
        return {};
    } else static_assert(no_row_form<T>, "no RowBinary form for this field type");
}

}  // namespace detail

// Appends the row's columns in field order.
template <class R>
void write_row(RowBinaryWriter& w, const R& row) {
    json::for_each_field<R>([&](const auto& field) { detail::write_value(w, row.*(field.member)); });
}

// Reads one row of R's columns; bytes after them are left to the caller, so a row type narrower
// than the table reads the leading columns only. No partial row survives a failure.
template <class R>
Result<R> read_row(RowBinaryReader& r) {
    R row{};
    Result<void> status;
    json::for_each_field<R>([&](const auto& field) {
        if (status) status = detail::read_value(r, row.*(field.member));
    });
    if (!status) return std::move(status).error();
    return row;
}

}  // namespace tarnwick::rowbinary
