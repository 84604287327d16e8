// JSON value tree: free-form fields (a rule's extra) and records embedded in larger messages. Objects
// keep their members in ascending byte order of the keys, each key once (the last occurrence wins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::json {

struct Member;

class Value {
public:
    enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

    Value() = default;  // null

    static Value from_bool(bool b);
    static Value from_u64(std::uint64_t v);
    static Value from_i64(std::int64_t v);  // non-negative values are held as unsigned, like read ones
    static Value from_f64(double v);        // not finite: null
    static Value from_string(std::string s);
    static Value from_array(std::vector<Value> items);
    static Value from_object(std::vector<Member> members);  // sorts; of repeated keys the last wins

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool as_bool() const { return bool_; }
    std::uint64_t as_u64() const { return u64_; }
    std::int64_t as_i64() const { return i64_; }
    double as_f64() const { return f64_; }
    const std::string& as_string() const { return string_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<Member>& members() const { return members_; }
    const Value* find(std::string_view key) const;  // object member, or nullptr

    friend bool operator==(const Value& a, const Value& b);

private:
    Kind kind_ = Kind::null;
    bool bool_ = false;
    std::uint64_t u64_ = 0;
    std::int64_t i64_ = 0;
    double f64_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

}  // namespace tarnwick::json
