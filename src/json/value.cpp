// Construction and comparison of JSON value trees.
#include "json/value.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwick::json {

// from_* builders start from the default null Value and set only the kind and its one matching
// field, so the other fields keep their defaults.
Value Value::from_bool(bool b) {
    Value v;
    v.kind_ = Kind::boolean;
    v.bool_ = b;
    return v;
}

Value Value::from_u64(std::uint64_t n) {
    Value v;
    v.kind_ = Kind::unsigned_int;
    v.u64_ = n;
    return v;
}

Value Value::from_i64(std::int64_t n) {
    // Non-negative numbers take the unsigned kind, so from_i64(5) and from_u64(5) compare equal
    // under operator==, which checks the kind first; this path leaves signed_int for negatives
    // only.
    if (n >= 0) return from_u64(static_cast<std::uint64_t>(n));
    Value v;
    v.kind_ = Kind::signed_int;
    v.i64_ = n;
    return v;
}

Value Value::from_f64(double d) {
    Value v;
    // NaN and the infinities have no JSON form, so the value stays the default null.
    if (!std::isfinite(d)) return v;
    v.kind_ = Kind::floating;
    v.f64_ = d;
    return v;
}

Value Value::from_string(std::string s) {
    Value v;
    v.kind_ = Kind::string;
    v.string_ = std::move(s);
    return v;
}

Value Value::from_array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::array;
    v.items_ = std::move(items);
    return v;
}

Value Value::from_object(std::vector<Member> members) {
    // Stable sort keeps repeated keys in input order, so the last of each run is the one that wins.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    // Collapses each run of equal keys into its last member: keys b:1, a:0, b:2 sort to a:0, b:1,
    // b:2 and leave a:0, b:2.
    std::vector<Member> unique;
    unique.reserve(members.size());
    for (auto& m : members) {
        if (!unique.empty() && unique.back().key == m.key) unique.back() = std::move(m);
        else unique.push_back(std::move(m));
    }
    Value v;
    v.kind_ = Kind::object;
    v.members_ = std::move(unique);
    return v;
}

const Value* Value::find(std::string_view key) const {
    // The binary search relies on the ascending, unique keys that from_object leaves; a value of
    // any other kind has no members and yields nullptr.
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
    if (it == members_.end() || it->key != key) return nullptr;
    return &it->value;
}

bool operator==(const Value& a, const Value& b) {
    // Kinds must match first, so 1 held as unsigned and 1.0 held as floating are unequal.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::null: return true;
        case Value::Kind::boolean: return a.bool_ == b.bool_;
        case Value::Kind::unsigned_int: return a.u64_ == b.u64_;
        case Value::Kind::signed_int: return a.i64_ == b.i64_;
        case Value::Kind::floating: return a.f64_ == b.f64_;
        case Value::Kind::string: return a.string_ == b.string_;
        case Value::Kind::array: return a.items_ == b.items_;
        // Members are compared pairwise in order; as both sides are sorted and unique, objects
        // with the same members compare equal however they were built.
        case Value::Kind::object: return a.members_ == b.members_;
    }
    return false;
}

}  // namespace tarnwick::json
