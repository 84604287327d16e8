// Readers for position values whose JSON null has a meaning: a coordinate, height or speed that the
// positioning product could not fix arrives as null and is held as NaN; custom data arrives as null
// when a tag has none. They are codecs of the JSON layer, given to a field's declaration.
#pragma once

#include "json/fields.hpp"

namespace tarnwick {

// null: quiet NaN of the field's width; a number: its value as a 64-bit float.
inline constexpr json::NullAsNaN deserialize_f64_or_nan{};
// null: quiet NaN; a number: the nearest 32-bit float.
inline constexpr json::NullAsNaN deserialize_f32_or_nan{};
// null: the empty list; otherwise an array whose elements are each null (NaN) or a number.
inline constexpr json::NullAsEmpty<json::ListOf<json::NullAsNaN>> deserialize_custom_data{};
// null: the empty list; otherwise an array of whole numbers, where a null element is an error.
inline constexpr json::NullAsEmpty<json::ListOf<json::Auto>> deserialize_timestamp_list{};

}  // namespace tarnwick
