// Single-pass pull reader over JSON bytes. Codecs drive it token by token; on failure it keeps the
// first error with the byte offset at which it was noticed, and line and column are derived only
// then. Every method returns false once an error is recorded; the caller stops and returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"

namespace tarnwick::json {

class Value;

struct ReadOptions {
    // Prefix errors with the path of the failing value ("[0].data.Individual: ...").
    bool track_path = false;
    // Stop after the first complete value and ignore what follows (request bodies).
    bool stop_after_value = false;
};

class Reader {
public:
    // Nesting levels allowed; opening one more array or object fails.
    static constexpr int max_depth = 127;

    explicit Reader(std::string_view text, ReadOptions options = {});

    // Skips whitespace; the next byte, or -1 at the end of the input (not an error).
    int peek();
    // Skips whitespace; fails with "EOF while parsing a value" at the end of the input.
    bool peek_value(int& c);
    // Consumes a null if one comes next.
    bool null_if_present(bool& was_null);

    // Whole numbers within [0, max] / within i64; `expecting` names the kind in errors ("u8").
    bool read_u64(std::uint64_t max, std::string_view expecting, std::uint64_t& out);
    bool read_i64(std::string_view expecting, std::int64_t& out);
    // Any number; f64 overflow fails with "number out of range", underflow gives zero; a number
    // beyond the 32-bit range fails with an invalid value.
    bool read_f64(std::string_view expecting, double& out);
    bool read_f32(std::string_view expecting, float& out);
    bool read_string(std::string& out);  // expecting "a string"
    bool read_value(Value& out);
    bool skip_value();

    // Fails with "invalid type: <what comes next>, expected <expecting>" (consuming a scalar first).
    bool invalid_type(std::string_view expecting);
    // Fails with a data error at the current offset.
    bool fail_data(std::string message);

    // Arrays: begin_array() consumes '[' (the caller peeked it); next_element() tells whether an
    // element follows; after it returned false, end_list() consumes ']' while end_fixed() checks that a
    // record's or tuple's array ends after its last element (`first` while none was read, as for a
    // record of no fields): it sets `surplus` to the number of elements beyond it (skipped), for
    // which the caller fails with its length error.
    bool begin_array();
    bool next_element(bool& first, bool& more);
    bool end_list();
    bool end_fixed(bool first, std::size_t& surplus);

    // Objects: begin_object() consumes '{'; next_key() reads the next key (valid until the next read
    // of a key); colon() consumes ':'; after next_key() gave no more, end_object() consumes '}'.
    bool begin_object();
    bool next_key(bool& first, bool& more, std::string_view& key);
    bool colon();
    bool end_object();

    // Enumerations: the variant name (a string, else "variant identifier" is expected) and the end
    // of the one-member object; an object of no or several members is a data error that names the
    // enumeration.
    bool variant_name(std::string_view& name);
    bool end_variant_object(std::string_view enum_name);
    bool fail_empty_variant_object(std::string_view enum_name);

    // Paths are assembled while an error unwinds: each container notes the segment of the child
    // that failed (only when tracking).
    bool tracking() const { return options_.track_path; }
    void note_index(std::size_t index);
    void note_key(std::string_view key);

    // After the top-level value: trailing characters, unless stopping after the value.
    bool finish();
    ReadError take_error();

private:
    struct Number {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool negative = false;
        bool whole = true;  // no fraction, no exponent
    };
    enum class NumberKind : std::uint8_t { unsigned_int, signed_int, floating };

    bool fail_syntax(std::string_view message, std::size_t offset);
    bool fail_at_peek(std::string_view message);
    bool ident(std::string_view rest);
    bool scan_number(Number& n);
    bool classify(const Number& n, NumberKind& kind, std::uint64_t& u, std::int64_t& i, double& d);
    bool to_double(const Number& n, double& out);
    bool scan_string(std::string* out, bool* had_escape);
    bool scan_key(std::string_view* key);
    bool next_key_impl(bool& first, bool& more, std::string_view* key);
    bool hex4(std::uint32_t& out);
    static std::string variant_object_length(std::size_t members, std::string_view enum_name);
    bool skip_or_read(Value* out);
    std::string describe_number(NumberKind kind, std::uint64_t u, std::int64_t i, double d) const;

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    ReadOptions options_;
    std::string key_scratch_;

    bool failed_ = false;
    Category category_ = Category::syntax;
    std::string message_;
    std::size_t error_offset_ = 0;
    struct Segment {
        bool is_index;
        std::size_t index;
        std::string key;
    };
    std::vector<Segment> path_;  // innermost first
};

}  // namespace tarnwick::json
