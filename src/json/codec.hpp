// The codecs: how each kind of field is read, written, turned into a value tree and printed in debug
// texts, and how records and enumerations are derived from their declarations (json/fields.hpp).
// Codec<Tag, T> is specialised per reading codec tag and type; a new codec is one more
// specialisation with the four static functions read, write, to_value and debug.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "json/number.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tarnwick::json {

template <class Tag, class T>
struct Codec;

namespace detail {

template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class T, std::size_t N>
struct is_tuple_like<std::array<T, N>> : std::true_type {};
template <class... T>
struct is_tuple_like<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};

// The expecting and length texts of a record or a struct variant, built only when an error needs them.
struct RecordText {
    std::string_view prefix;   // "struct " or "struct variant "
    std::string_view name;     // type name, or the enumeration's name
    std::string_view variant;  // the variant's name, or empty

    std::string expecting() const {
        std::string s(prefix);
        s += name;
        if (!variant.empty()) {
            s += "::";
            s += variant;
        }
        return s;
    }
    std::string length(std::size_t fields) const {
        return expecting() + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
    }
};

template <class T, std::size_t... I>
std::size_t find_field([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    (void)((key == std::get<I>(fields_of<T>).json_key ? (found = I, true) : false) || ...);
    return found;
}

template <class F, class T>
bool read_member(Reader& r, T& out, const F& f) {
    return Codec<typename F::codec, typename F::value_type>::read(r, out.*(f.member));
}

template <class T, std::size_t... I>
bool read_field_at([[maybe_unused]] Reader& r, [[maybe_unused]] T& out, [[maybe_unused]] std::size_t index,
                   std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = read_member(r, out, std::get<I>(fields_of<T>)), true) : false) || ...);
    return ok;
}

template <class T, std::size_t... I>
std::string_view key_at([[maybe_unused]] std::size_t index, std::index_sequence<I...>) {
    std::string_view key;
    (void)((index == I ? (key = std::get<I>(fields_of<T>).json_key, true) : false) || ...);
    return key;
}

template <class T>
bool read_object_form(Reader& r, T& out) {
    constexpr std::size_t n = field_count<T>;
    static_assert(n <= 64, "a record has at most 64 fields");
    using Seq = std::make_index_sequence<n>;
    if (!r.begin_object()) return false;
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
        bool more;
        std::string_view key;
        if (!r.next_key(first, more, key)) return false;
        if (!more) break;
        const std::size_t index = find_field<T>(key, Seq{});
        if (index == n) {
            // Keys the record does not declare are skipped, but must still be well formed.
            if (!r.colon()) return false;
            if (!r.skip_value()) {
                r.note_key(key);
                return false;
            }
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (seen & bit) return r.fail_data("duplicate field `" + std::string(key) + "`");
        seen |= bit;
        if (!r.colon()) return false;
        if (!read_field_at(r, out, index, Seq{})) {
            r.note_key(key_at<T>(index, Seq{}));
            return false;
        }
    }
    r.end_object();
    // Settled in declaration order, so only the first missing required field is named.
    bool ok = true;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            (void)((ok =
                        [&](const auto& field) {
                            const bool given = seen & (std::uint64_t{1} << index++);
                            if (given) return true;
                            if (field.mode == Mode::required)
                                return r.fail_data("missing field `" + std::string(field.json_key) + "`");
                            out.*(field.member) = {};
                            return true;
                        }(f)) &&
                   ...);
        },
        fields_of<T>);
    return ok;
}

template <class T>
bool read_array_form(Reader& r, T& out, const RecordText& text) {
    constexpr std::size_t n = field_count<T>;
    if (!r.begin_array()) return false;
    bool first = true;
    bool ended = false;
    std::size_t given = 0;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
            (void)((ok =
                        [&](const auto& field) {
                            if (!ended) {
                                bool more;
                                if (!r.next_element(first, more)) return false;
                                ended = !more;
                            }
                            if (ended) {
                                // Only defaulted fields may be left off the end of the array.
                                if (field.mode == Mode::defaulted) {
                                    out.*(field.member) = {};
                                    return true;
                                }
                                r.end_list();
                                return r.fail_data("invalid length " + std::to_string(given) + ", expected " +
                                                   text.length(n));
                            }
                            if (!read_member(r, out, field)) {
                                r.note_index(given);
                                return false;
                            }
                            ++given;
                            return true;
                        }(f)) &&
                   ...);
        },
        fields_of<T>);
    if (!ok) return false;
    if (ended) return r.end_list();
    std::size_t surplus = 0;
    if (!r.end_fixed(first, surplus)) return false;
    if (surplus > 0)
        return r.fail_data("invalid length " + std::to_string(given + surplus) + ", expected " + text.length(n));
    return true;
}

template <class T>
bool read_record(Reader& r, T& out, const RecordText& text) {
    int c;
    if (!r.peek_value(c)) return false;
    if (c == '{') return read_object_form(r, out);
    if (c == '[') return read_array_form(r, out, text);
    return r.invalid_type(text.expecting());
}

template <class T>
void write_record(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            (
                [&](const auto& field) {
                    using F = std::remove_cvref_t<decltype(field)>;
                    if (!first) out += ',';
                    first = false;
                    write_string(out, field.json_key);
                    out += ':';
                    Codec<typename F::codec, typename F::value_type>::write(out, v.*(field.member));
                }(f),
                ...);
        },
        fields_of<T>);
    out += '}';
}

template <class T>
Value record_to_value(const T& v) {
    std::vector<Member> members;
    members.reserve(field_count<T>);
    std::apply(
        [&](const auto&... f) {
            (
                [&](const auto& field) {
                    using F = std::remove_cvref_t<decltype(field)>;
                    members.push_back(
                        Member{std::string(field.json_key),
                               Codec<typename F::codec, typename F::value_type>::to_value(v.*(field.member))});
                }(f),
                ...);
        },
        fields_of<T>);
    return Value::from_object(std::move(members));
}

template <class T>
void debug_record(std::string& out, std::string_view name, const T& v) {
    out += name;
    if constexpr (field_count < T >> 0) {
        out += " { ";
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                (
                    [&](const auto& field) {
                        using F = std::remove_cvref_t<decltype(field)>;
                        if (!first) out += ", ";
                        first = false;
                        out += field.name;
                        out += ": ";
                        Codec<typename F::codec, typename F::value_type>::debug(out, v.*(field.member));
                    }(f),
                    ...);
            },
            fields_of<T>);
        out += " }";
    }
}

template <class E>
using VariantOf = std::remove_cvref_t<decltype(as_variant(std::declval<E&>()))>;

template <class E>
inline constexpr std::size_t variant_count = std::tuple_size_v<std::remove_cvref_t<decltype(E::variants())>>;

template <class E, std::size_t... I>
constexpr bool variants_match(std::index_sequence<I...>) {
    return (std::is_same_v<typename std::remove_cvref_t<decltype(std::get<I>(variants_of<E>))>::type,
                           std::variant_alternative_t<I, VariantOf<E>>> &&
            ...);
}

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`"
template <class E>
std::string variant_list() {
    std::string s;
    constexpr std::size_t n = variant_count<E>;
    if constexpr (n > 2) s = "one of ";
    std::size_t i = 0;
    std::apply(
        [&](const auto&... v) {
            (
                [&](const auto& variant) {
                    if (i > 0) s += n == 2 ? " or " : ", ";
                    s += '`';
                    s += variant.name;
                    s += '`';
                    ++i;
                }(v),
                ...);
        },
        variants_of<E>);
    return s;
}

template <class E, std::size_t... I>
std::size_t find_variant(std::string_view name, std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    (void)((name == std::get<I>(variants_of<E>).name ? (found = I, true) : false) || ...);
    return found;
}

template <class E, std::size_t I>
bool read_variant(Reader& r, E& out) {
    constexpr auto desc = std::get<I>(variants_of<E>);
    using V = typename decltype(desc)::type;
    V payload{};
    bool ok;
    if constexpr (decltype(desc)::kind == VariantKind::newtype) ok = Codec<Auto, V>::read(r, payload);
    else ok = read_record(r, payload, RecordText{"struct variant ", E::type_name, desc.name});
    if (!ok) {
        r.note_key(desc.name);
        return false;
    }
    out.template emplace<I>(std::move(payload));
    return true;
}

template <class E, std::size_t... I>
bool read_variant_at(Reader& r, E& out, std::size_t index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = read_variant<E, I>(r, out), true) : false) || ...);
    return ok;
}

template <class E, std::size_t... I>
bool variant_is_newtype(std::size_t index, std::index_sequence<I...>) {
    bool result = false;
    (void)((index == I
                ? (result = std::remove_cvref_t<decltype(std::get<I>(variants_of<E>))>::kind == VariantKind::newtype,
                   true)
                : false) ||
           ...);
    return result;
}

// Calls f(descriptor, payload) for the held variant.
template <class E, class F, std::size_t... I>
void with_held(const E& e, F&& f, std::index_sequence<I...>) {
    const auto& v = as_variant(e);
    (void)((v.index() == I ? (f(std::get<I>(variants_of<E>), std::get<I>(v)), true) : false) || ...);
}

}  // namespace detail

// ---- texts ----

template <>
struct Codec<Auto, std::string> {
    static bool read(Reader& r, std::string& out) { return r.read_string(out); }
    static void write(std::string& out, const std::string& v) { write_string(out, v); }
    static Value to_value(const std::string& v) { return Value::from_string(v); }
    static void debug(std::string& out, const std::string& v) { debug_string(out, v); }
};

// ---- integers ----

template <class T>
requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) struct Codec<Auto, T> {
    static bool read(Reader& r, T& out) {
        std::uint64_t v = 0;
        if (!r.read_u64(std::numeric_limits<T>::max(), detail::unsigned_name<T>(), v)) return false;
        out = static_cast<T>(v);
        return true;
    }
    static void write(std::string& out, const T& v) { write_u64(out, v); }
    static Value to_value(const T& v) { return Value::from_u64(v); }
    static void debug(std::string& out, const T& v) { write_u64(out, v); }
};

template <class T>
requires(std::is_integral_v<T>&& std::is_signed_v<T>) struct Codec<Auto, T> {
    static_assert(sizeof(T) == 8, "signed fields are 64-bit");
    static bool read(Reader& r, T& out) {
        std::int64_t v = 0;
        if (!r.read_i64("i64", v)) return false;
        out = v;
        return true;
    }
    static void write(std::string& out, const T& v) { write_i64(out, v); }
    static Value to_value(const T& v) { return Value::from_i64(v); }
    static void debug(std::string& out, const T& v) { write_i64(out, v); }
};

template <class T>
requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && sizeof(T) == 8) struct Codec<Usize, T> : Codec<Auto, T> {
    static bool read(Reader& r, T& out) {
        std::uint64_t v = 0;
        if (!r.read_u64(std::numeric_limits<T>::max(), "usize", v)) return false;
        out = static_cast<T>(v);
        return true;
    }
};

// ---- floats ----

template <>
struct Codec<Auto, double> {
    static bool read(Reader& r, double& out) { return r.read_f64("f64", out); }
    static void write(std::string& out, const double& v) { write_f64(out, v); }
    static Value to_value(const double& v) { return Value::from_f64(v); }
    static void debug(std::string& out, const double& v) { debug_f64(out, v); }
};

template <>
struct Codec<Auto, float> {
    static bool read(Reader& r, float& out) { return r.read_f32("f32", out); }
    static void write(std::string& out, const float& v) { write_f32(out, v); }
    static Value to_value(const float& v) { return Value::from_f64(static_cast<double>(v)); }
    static void debug(std::string& out, const float& v) { debug_f32(out, v); }
};

template <class T>
requires(std::is_floating_point_v<T>) struct Codec<NullAsNaN, T> : Codec<Auto, T> {
    static bool read(Reader& r, T& out) {
        bool was_null;
        if (!r.null_if_present(was_null)) return false;
        if (was_null) {
            out = std::numeric_limits<T>::quiet_NaN();
            return true;
        }
        return Codec<Auto, T>::read(r, out);
    }
};

// ---- JSON values ----

template <>
struct Codec<Auto, Value> {
    static bool read(Reader& r, Value& out) { return r.read_value(out); }
    static void write(std::string& out, const Value& v) { write_value(out, v); }
    static Value to_value(const Value& v) { return v; }
    static void debug(std::string& out, const Value& v) { write_value(out, v); }
};

// ---- optional values: null or a missing key is absent; the codec applies to the inner value ----

template <class C, class T>
struct Codec<C, std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        bool was_null;
        if (!r.null_if_present(was_null)) return false;
        if (was_null) {
            out.reset();
            return true;
        }
        T v{};
        if (!Codec<C, T>::read(r, v)) return false;
        out = std::move(v);
        return true;
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) Codec<C, T>::write(out, *v);
        else out += "null";
    }
    static Value to_value(const std::optional<T>& v) { return v ? Codec<C, T>::to_value(*v) : Value(); }
    static void debug(std::string& out, const std::optional<T>& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        Codec<C, T>::debug(out, *v);
        out += ')';
    }
};

// ---- lists ----

template <class Elem, class T, class A>
struct Codec<ListOf<Elem>, std::vector<T, A>> {
    static bool read(Reader& r, std::vector<T, A>& out) {
        int c;
        if (!r.peek_value(c)) return false;
        if (c != '[') return r.invalid_type("a sequence");
        if (!r.begin_array()) return false;
        out.clear();
        bool first = true;
        for (std::size_t index = 0;; ++index) {
            bool more;
            if (!r.next_element(first, more)) return false;
            if (!more) break;
            T item{};
            if (!Codec<Elem, T>::read(r, item)) {
                r.note_index(index);
                return false;
            }
            out.push_back(std::move(item));
        }
        return r.end_list();
    }
    static void write(std::string& out, const std::vector<T, A>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            Codec<Elem, T>::write(out, v[i]);
        }
        out += ']';
    }
    static Value to_value(const std::vector<T, A>& v) {
        std::vector<Value> items;
        items.reserve(v.size());
        for (const auto& item : v) items.push_back(Codec<Elem, T>::to_value(item));
        return Value::from_array(std::move(items));
    }
    static void debug(std::string& out, const std::vector<T, A>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ", ";
            Codec<Elem, T>::debug(out, v[i]);
        }
        out += ']';
    }
};

template <class T, class A>
struct Codec<Auto, std::vector<T, A>> : Codec<ListOf<Auto>, std::vector<T, A>> {};

// ---- null as the empty value (a missing list given as null) ----

template <class Inner, class T>
struct Codec<NullAsEmpty<Inner>, T> : Codec<Inner, T> {
    static bool read(Reader& r, T& out) {
        bool was_null;
        if (!r.null_if_present(was_null)) return false;
        if (was_null) {
            out = T{};
            return true;
        }
        return Codec<Inner, T>::read(r, out);
    }
};

// ---- fixed-size tuples: std::array, std::pair, std::tuple ----

template <class T>
requires detail::is_tuple_like<T>::value struct Codec<Auto, T> {
    static constexpr std::size_t n = std::tuple_size_v<T>;

    static std::string expecting() { return "a tuple of size " + std::to_string(n); }

    static bool read(Reader& r, T& out) {
        int c;
        if (!r.peek_value(c)) return false;
        if (c != '[') return r.invalid_type(expecting());
        if (!r.begin_array()) return false;
        bool first = true;
        bool ok = true;
        std::size_t index = 0;
        std::apply(
            [&](auto&... item) {
                (void)((ok =
                            [&](auto& element) {
                                bool more;
                                if (!r.next_element(first, more)) return false;
                                if (!more) {
                                    r.end_list();
                                    return r.fail_data("invalid length " + std::to_string(index) + ", expected " +
                                                       expecting());
                                }
                                using E = std::remove_cvref_t<decltype(element)>;
                                if (!Codec<Auto, E>::read(r, element)) {
                                    r.note_index(index);
                                    return false;
                                }
                                ++index;
                                return true;
                            }(item)) &&
                       ...);
            },
            out);
        if (!ok) return false;
        std::size_t surplus = 0;
        if (!r.end_fixed(first, surplus)) return false;
        if (surplus > 0)
            return r.fail_data("invalid length " + std::to_string(n + surplus) + ", expected " + expecting());
        return true;
    }
    static void write(std::string& out, const T& v) {
        out += '[';
        bool first = true;
        std::apply(
            [&](const auto&... item) {
                (
                    [&](const auto& element) {
                        if (!first) out += ',';
                        first = false;
                        Codec<Auto, std::remove_cvref_t<decltype(element)>>::write(out, element);
                    }(item),
                    ...);
            },
            v);
        out += ']';
    }
    static Value to_value(const T& v) {
        std::vector<Value> items;
        items.reserve(n);
        std::apply(
            [&](const auto&... item) {
                (items.push_back(Codec<Auto, std::remove_cvref_t<decltype(item)>>::to_value(item)), ...);
            },
            v);
        return Value::from_array(std::move(items));
    }
    static void debug(std::string& out, const T& v) {
        out += '(';
        bool first = true;
        std::apply(
            [&](const auto&... item) {
                (
                    [&](const auto& element) {
                        if (!first) out += ", ";
                        first = false;
                        Codec<Auto, std::remove_cvref_t<decltype(element)>>::debug(out, element);
                    }(item),
                    ...);
            },
            v);
        if (n == 1) out += ',';
        out += ')';
    }
};

// ---- records ----

template <class T>
requires Record<T>
struct Codec<Auto, T> {
    static bool read(Reader& r, T& out) { return detail::read_record(r, out, {"struct ", T::type_name, {}}); }
    static void write(std::string& out, const T& v) { detail::write_record(out, v); }
    static Value to_value(const T& v) { return detail::record_to_value(v); }
    static void debug(std::string& out, const T& v) { detail::debug_record(out, T::type_name, v); }
};

// ---- enumerations, externally tagged ----

template <class E>
requires Enumeration<E>
struct Codec<Auto, E> {
    static constexpr std::size_t n = detail::variant_count<E>;
    using Seq = std::make_index_sequence<n>;
    static_assert(n == std::variant_size_v<detail::VariantOf<E>>, "one descriptor per alternative");
    static_assert(detail::variants_match<E>(Seq{}), "descriptors in the order of the alternatives");

    static bool read(Reader& r, E& out) {
        int c;
        if (!r.peek_value(c)) return false;
        if (c == '{') {
            if (!r.begin_object()) return false;
            if (r.peek() == '}') return r.fail_empty_variant_object(E::type_name);
            std::string_view name;
            if (!r.variant_name(name)) return false;
            const std::size_t index = detail::find_variant<E>(name, Seq{});
            if (index == n) return unknown(r, name);
            if (!r.colon()) return false;
            if (!detail::read_variant_at(r, out, index, Seq{})) return false;
            return r.end_variant_object(E::type_name);
        }
        if (c == '"') {
            // Every variant carries a payload, so a bare name never reads.
            std::string_view name;
            if (!r.variant_name(name)) return false;
            const std::size_t index = detail::find_variant<E>(name, Seq{});
            if (index == n) return unknown(r, name);
            return r.fail_data(detail::variant_is_newtype<E>(index, Seq{})
                                   ? "invalid type: unit variant, expected newtype variant"
                                   : "invalid type: unit variant, expected struct variant");
        }
        // Any other JSON value is the wrong shape (a data error); no value at all is a syntax error.
        return r.invalid_type("enum " + std::string(E::type_name));
    }
    static void write(std::string& out, const E& v) {
        detail::with_held(
            v,
            [&](const auto& desc, const auto& payload) {
                out += '{';
                write_string(out, desc.name);
                out += ':';
                write_payload(out, desc, payload);
                out += '}';
            },
            Seq{});
    }
    static Value to_value(const E& v) {
        Value result;
        detail::with_held(
            v,
            [&](const auto& desc, const auto& payload) {
                using V = std::remove_cvref_t<decltype(payload)>;
                Value inner;
                if constexpr (std::remove_cvref_t<decltype(desc)>::kind == VariantKind::newtype)
                    inner = Codec<Auto, V>::to_value(payload);
                else inner = detail::record_to_value(payload);
                std::vector<Member> members;
                members.push_back(Member{std::string(desc.name), std::move(inner)});
                result = Value::from_object(std::move(members));
            },
            Seq{});
        return result;
    }
    static void debug(std::string& out, const E& v) {
        detail::with_held(
            v,
            [&](const auto& desc, const auto& payload) {
                using V = std::remove_cvref_t<decltype(payload)>;
                if constexpr (std::remove_cvref_t<decltype(desc)>::kind == VariantKind::newtype) {
                    out += desc.name;
                    out += '(';
                    Codec<Auto, V>::debug(out, payload);
                    out += ')';
                } else {
                    detail::debug_record(out, desc.name, payload);
                }
            },
            Seq{});
    }

private:
    static bool unknown(Reader& r, std::string_view name) {
        // The name comes from the input: escaped, so that it cannot break or forge a log line.
        std::string text = "unknown variant `";
        debug_escaped(text, name);
        text += "`, expected ";
        text += detail::variant_list<E>();
        return r.fail_data(std::move(text));
    }
    template <class D, class V>
    static void write_payload(std::string& out, const D&, const V& payload) {
        if constexpr (D::kind == VariantKind::newtype) Codec<Auto, V>::write(out, payload);
        else detail::write_record(out, payload);
    }
};

}  // namespace tarnwick::json
