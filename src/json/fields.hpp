// How a record declares its fields, and an enumeration its variants, exactly once. Every serialised
// form (JSON object and array form, writer, value tree, debug text, row encodings) walks these
// declarations; nothing is written out per record. Kept light: domain headers include only this.
//
//   struct Battery {
//       std::uint8_t battery = 0;
//       static constexpr auto fields() { return std::tuple{json::required("battery", &Battery::battery)}; }
//   };
//   struct Sample {
//       std::string kind;
//       std::optional<std::uint16_t> prev_area;
//       double latitude = 0;
//       std::vector<float> custom_data;
//       static constexpr std::string_view type_name = "Sample";
//       static constexpr auto fields() {
//           return std::tuple{
//               json::required("kind", &Sample::kind).key("type"),
//               json::optional("prev_area", &Sample::prev_area),
//               json::required("latitude", &Sample::latitude, json::null_as_nan),
//               json::defaulted("custom_data", &Sample::custom_data,
//                               json::null_as_empty<json::list_of<json::NullAsNaN>>),
//           };
//       }
//   };
//   struct Condition : std::variant<Sos, Battery> {
//       using variant::variant;
//       static constexpr std::string_view type_name = "Condition";
//       static constexpr auto variants() {
//           return std::tuple{json::struct_variant<Sos>("Sos"), json::struct_variant<Battery>("Battery")};
//       }
//   };
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::json {

// What the object form does when a key is missing: fail naming the field, leave the optional empty,
// or take the type's default (an empty list). The array form may leave off only defaulted fields at
// its end.
enum class Mode : std::uint8_t { required, optional, defaulted };

// Reading codecs. A codec tag selects how a field is read; writing, value tree and debug text always
// follow the field's type. Further codecs are added by specialising json::Codec<Tag, T>.
struct Auto {};       // by the field's type
struct NullAsNaN {};  // float/double: JSON null reads as quiet NaN
struct Usize {};      // std::uint64_t/std::size_t reported as "usize" in errors
template <class Elem = Auto>
struct ListOf {};  // std::vector read with Elem per element
template <class Inner = Auto>
struct NullAsEmpty {};  // JSON null reads as T{}, anything else by Inner

inline constexpr Auto by_type{};
inline constexpr NullAsNaN null_as_nan{};
inline constexpr Usize usize{};
template <class Elem = Auto>
inline constexpr ListOf<Elem> list_of{};
template <class Inner = Auto>
inline constexpr NullAsEmpty<Inner> null_as_empty{};

template <class Rec, class T, class C>
struct Field {
    using record_type = Rec;
    using value_type = T;
    using codec = C;

    std::string_view name;  // the field's name (debug text, columns)
    std::string_view json_key;
    T Rec::*member;
    Mode mode;

    // A JSON key other than the field name ("type" for a field named kind).
    constexpr Field key(std::string_view k) const {
        Field f = *this;
        f.json_key = k;
        return f;
    }
};

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

template <class Rec, class T, class C = Auto>
constexpr Field<Rec, T, C> required(std::string_view name, T Rec::*member, C = {}) {
    return {name, name, member, Mode::required};
}

template <class Rec, class T, class C = Auto>
constexpr Field<Rec, T, C> optional(std::string_view name, T Rec::*member, C = {}) {
    static_assert(is_std_optional<T>::value, "an optional field is a std::optional");
    return {name, name, member, Mode::optional};
}

template <class Rec, class T, class C = Auto>
constexpr Field<Rec, T, C> defaulted(std::string_view name, T Rec::*member, C = {}) {
    return {name, name, member, Mode::defaulted};
}

// Enumeration variants: a wrapping variant carries one value of its type in its own form; a struct
// variant carries the fields() of its type (possibly none) under the variant's name.
enum class VariantKind : std::uint8_t { newtype, structure };

template <class T, VariantKind K>
struct Variant {
    using type = T;
    static constexpr VariantKind kind = K;
    std::string_view name;
};

template <class T>
constexpr Variant<T, VariantKind::newtype> newtype(std::string_view name) {
    return {name};
}

template <class T>
constexpr Variant<T, VariantKind::structure> struct_variant(std::string_view name) {
    return {name};
}

template <class T>
concept Described = requires {
    T::fields();
};

template <class T>
concept Record = Described<T> && requires {
    T::type_name;
};

template <class T>
concept Enumeration = requires {
    T::variants();
    T::type_name;
};

template <class T>
inline constexpr auto fields_of = T::fields();

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(T::fields())>>;

template <class T>
inline constexpr auto variants_of = T::variants();

// The std::variant under an enumeration, for std::visit, index() and std::get.
template <class... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
    return v;
}
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
    return v;
}

// Calls f(field) for every declared field of Rec, in declaration order.
template <class Rec, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, fields_of<Rec>);
}

}  // namespace tarnwick::json
