// RowBinary rows of alarm records, actions and counts: exact bytes, length prefixes, NaN bit
// patterns, truncated and corrupt input (without allocating for a forged length), and rows narrower
// than the result.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "clickhouse/rowbinary.hpp"
#include "clickhouse/rowbinary_record.hpp"
#include "json/json.hpp"
#include "record/alarm_action.hpp"
#include "record/alarm_record.hpp"
#include "record/count_record.hpp"
#include "record/pending_count.hpp"
#include "support/hex.hpp"

// The largest single allocation since the last reset: a forged length must not turn into one.
namespace {
// Reset to 0 before each forged-length read and loaded right after it. The relaxed ordering only
// keeps the maximum consistent, and these tests read from one thread.
std::atomic<std::size_t> largest_allocation{0};
}

// Replaces global new for the whole test binary so each request's size can be recorded. A request
// of 0 bytes asks malloc for 1 byte, so a successful call returns a non-null pointer. Failure
// throws bad_alloc, as operator new must.
void* operator new(std::size_t n) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads seen, so the loop ends once n is no larger than the
    // stored maximum or the store succeeds. Example: seen 100 and n 300 stores 300. If another
    // thread already stored 500, seen becomes 500 and the loop exits.
    while (n > seen && !largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Both delete forms free what the replaced new got from malloc. The sized form must match too, or
// sized deletes would go to the default allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarnwick;
using test::hex;

// Takes two hex digits every three characters, so pairs must be separated by single spaces, as in
// "ff 01 ". A trailing space is allowed.
std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

template <class Row>
std::string encoded(const Row& row) {
    RowBinaryWriter w;
    rowbinary::write_row(w, row);
    return w.bytes();
}

// "ok" when the bytes hold exactly one row that encodes back to them, else what went wrong.
template <class Row>
std::string outcome(std::string_view bytes) {
    RowBinaryReader r(bytes);
    auto row = Row::read_row(r);
    if (!row) return row.error().message;
    if (!r.at_end()) return "bytes left";
    // Re-encoding the decoded row catches a read that succeeds but alters a field; that case shows
    // as "encodes differently".
    return encoded(*row) == bytes ? "ok" : "encodes differently";
}

// Values sit on byte edges: level 255 is one byte ff, area 65535 is ff ff, created_at -1 is eight
// ff bytes, and updated_at 256 is 00 01 then six zeros. Both position and data are 1.0, so the
// expected bytes show a double (…f0 3f) and a float (00 00 80 3f) side by side.
AlarmRecord sample_record() { return {"a", "ab", 255, "pending", {1.0}, 65535, 2, {"u"}, {1}, 1.0f, -1, 256}; }

TEST(RecordRows, ExactBytes) {
    struct Case {
        std::string name, got, want;
    };
    const std::vector<Case> cases = {
        {"alarm record", encoded(sample_record()),
         "01 61 02 61 62 ff 07 70 65 6e 64 69 6e 67 01 00 00 00 00 00 00 f0 3f ff ff 02 00 01 01 75 "
         "01 01 00 00 00 00 00 00 00 00 00 80 3f ff ff ff ff ff ff ff ff 00 01 00 00 00 00 00 00"},
        {"empty lists", encoded(AlarmRecord{"", "", 0, "", {}, 0, 0, {}, {}, 0.0f, 0, 0}),
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"alarm action", encoded(AlarmAction{"ab", "resolved", "", 5}),
         "02 61 62 08 72 65 73 6f 6c 76 65 64 00 05 00 00 00 00 00 00 00"},
        {"count record", encoded(CountRecord{"level", "2", 3}), "05 6c 65 76 65 6c 01 32 03 00 00 00 00 00 00 00"},
        {"pending count", encoded(PendingCount{0x0102030405060708}), "08 07 06 05 04 03 02 01"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.name;
    // Rows go into an insert through their own write_row.
    RowBinaryWriter w;
    // The member write_row appends to the writer. Two rows are plain concatenation, with no
    // separator or count between them.
    sample_record().write_row(w);
    AlarmAction{"ab", "resolved", "", 5}.write_row(w);
    EXPECT_EQ(w.bytes(), encoded(sample_record()) + encoded(AlarmAction{"ab", "resolved", "", 5}));
}

TEST(RecordRows, StringLengthPrefixesAndRoundTrip) {
    struct Case {
        std::size_t length;
        std::string prefix;
    };
    for (const auto& c :
         std::vector<Case>{{0, "00"}, {1, "01"}, {127, "7f"}, {128, "80 01"}, {200, "c8 01"}, {16384, "80 80 01"}}) {
        AlarmRecord row = sample_record();
        row.alarm_id = std::string(c.length, 'z');
        // Also puts the long string and an empty one inside users, so length prefixes nested in an
        // array get the same check.
        row.users = {row.alarm_id, ""};
        const std::string bytes = encoded(row);
        // Each prefix byte takes three hex characters except the last: "80 01" is 5 characters,
        // (5+1)/3 = 2 bytes.
        const std::size_t prefix_size = (c.prefix.size() + 1) / 3;
        EXPECT_EQ(hex(bytes.substr(0, prefix_size)), c.prefix) << c.length;
        RowBinaryReader r(bytes);
        auto back = AlarmRecord::read_row(r);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_TRUE(r.at_end());
        // The whole decoded row is compared through its JSON text.
        EXPECT_EQ(json::to_json(*back), json::to_json(row)) << c.length;
    }
}

TEST(RecordRows, NaNAndInfinityBitPatternsAreKept) {
    // Quiet, payload-carrying, negative and signaling NaNs plus both infinities. Each is compared
    // as raw bits after the round trip, since NaN never equals itself.
    const std::uint32_t f32_bits[] = {0x7fc00000u, 0x7fc00001u, 0xffc00000u, 0x7f800001u, 0x7f800000u, 0xff800000u};
    const std::uint64_t f64_bits[] = {0x7ff8000000000000u, 0x7ff8000000000001u, 0xfff8000000000000u,
                                      0x7ff0000000000001u, 0xfff0000000000000u};
    for (std::uint32_t bits : f32_bits) {
        AlarmRecord row = sample_record();
        row.data = std::bit_cast<float>(bits);
        row.position.clear();
        for (std::uint64_t b : f64_bits) row.position.push_back(std::bit_cast<double>(b));
        const std::string bytes = encoded(row);
        RowBinaryReader r(bytes);
        auto back = AlarmRecord::read_row(r);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back->data), bits);
        ASSERT_EQ(back->position.size(), std::size(f64_bits));
        for (std::size_t i = 0; i < back->position.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(back->position[i]), f64_bits[i]);
        // JSON shows none of them.
        const std::string text = json::to_json(*back);
        // The JSON writer puts null for every NaN and infinity, including the -inf position and
        // the +inf data.
        EXPECT_NE(text.find(R"("position":[null,null,null,null,null])"), std::string::npos) << text;
        EXPECT_NE(text.find(R"("data":null)"), std::string::npos) << text;
    }
}

TEST(RecordRows, EveryTruncatedPrefixFails) {
    struct Case {
        std::string name, bytes;
        std::string (*read)(std::string_view);
    };
    const std::vector<Case> cases = {
        {"alarm record", encoded(sample_record()), outcome<AlarmRecord>},
        {"long alarm record",
         encoded(AlarmRecord{"a", std::string(300, 'i'), 1, "x", {1, 2, 3}, 1, 2, {"u", "v", ""}, {1, 2}, 0.5f, 1, 2}),
         outcome<AlarmRecord>},
        {"alarm action", encoded(AlarmAction{"ab", "resolved", "r", 5}), outcome<AlarmAction>},
        {"count record", encoded(CountRecord{"status", "pending", 9}), outcome<CountRecord>},
        {"pending count", encoded(PendingCount{9}), outcome<PendingCount>},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(c.bytes), "ok") << c.name;
        // Each proper prefix, the empty one included, must fail with not-enough-data. No other
        // error is accepted, and neither is success.
        for (std::size_t n = 0; n < c.bytes.size(); ++n)
            EXPECT_EQ(c.read(std::string_view(c.bytes).substr(0, n)), ROWBINARY_NOT_ENOUGH_DATA) << c.name << " " << n;
    }
}

TEST(RecordRows, ForgedLengthsFailWithoutAllocating) {
    // Valid leading fields, so each forged length below hits a later column.
    const std::string head = "01 61 02 61 62 ff 07 70 65 6e 64 69 6e 67 ";  // alarm_id, id, level, status
    struct Case {
        std::string name, bytes, want;
    };
    const std::vector<Case> cases = {
        {"alarm_id of 2^64-1 bytes", unhex("ff ff ff ff ff ff ff ff ff 01 61 62 63 "), ROWBINARY_NOT_ENOUGH_DATA},
        {"alarm_id of 2^31 bytes", unhex("80 80 80 80 08 61 62 63 "), ROWBINARY_NOT_ENOUGH_DATA},
        {"2^60 positions", unhex(head + "80 80 80 80 80 80 80 80 10 00 00 00 00 00 00 f0 3f "),
         ROWBINARY_NOT_ENOUGH_DATA},
        {"positions one more than the bytes", unhex(head + "02 00 00 00 00 00 00 f0 3f ff ff 02 00 "),
         ROWBINARY_NOT_ENOUGH_DATA},
        {"2^40 users", unhex(head + "00 ff ff 02 00 80 80 80 80 80 20 01 75 01 75 "), ROWBINARY_NOT_ENOUGH_DATA},
        {"user of 2^32 bytes", unhex(head + "00 ff ff 02 00 01 80 80 80 80 10 75 "), ROWBINARY_NOT_ENOUGH_DATA},
        {"length of 11 bytes", unhex("80 80 80 80 80 80 80 80 80 80 00 61 "), ""},
        {"status not utf8", unhex("01 61 02 61 62 ff 02 c3 28 "), ROWBINARY_NOT_UTF8},
        {"user not utf8", unhex(head + "00 ff ff 02 00 01 01 ff "), ROWBINARY_NOT_UTF8},
    };
    for (const auto& c : cases) {
        RowBinaryReader r(c.bytes);
        largest_allocation = 0;
        auto row = AlarmRecord::read_row(r);
        const std::size_t largest = largest_allocation;
        ASSERT_FALSE(row.ok()) << c.name;
        if (!c.want.empty()) {
            EXPECT_EQ(row.error().message, c.want) << c.name;
        }
        // No allocation may reach 1 KB, so the reader must check the remaining bytes before
        // reserving space for a claimed length or count.
        EXPECT_LT(largest, 1024u) << c.name;
    }
}

// A result with more columns than the row type (or wider ones) is read from its leading bytes.
struct StatusOnly {
    std::string alarm_id;
    std::string id;
    // These field descriptors drive rowbinary::read_row, which reads the columns in tuple order.
    static constexpr auto fields() {
        return std::tuple{json::required("alarm_id", &StatusOnly::alarm_id), json::required("id", &StatusOnly::id)};
    }
};

struct LowCount {
    // A 32-bit field read from a 64-bit column takes only its first four bytes.
    std::uint32_t count = 0;
    static constexpr auto fields() { return std::tuple{json::required("count", &LowCount::count)}; }
};

TEST(RecordRows, NarrowerRowsReadTheLeadingBytes) {
    const std::string bytes = encoded(sample_record());
    RowBinaryReader r(bytes);
    auto row = rowbinary::read_row<StatusOnly>(r);
    ASSERT_TRUE(row.ok()) << row.error().message;
    EXPECT_EQ(row->alarm_id, "a");
    EXPECT_EQ(row->id, "ab");
    // Five bytes consumed: 01 61 for alarm_id and 02 61 62 for id. The rest of the row is left
    // unread.
    EXPECT_EQ(r.left(), bytes.size() - 5);

    // Encodes as 07 00 00 00 05 00 00 00, so the low four bytes give 7 and the 5 is never read.
    const std::string count = encoded(PendingCount{0x0000000500000007u});
    RowBinaryReader c(count);
    auto low = rowbinary::read_row<LowCount>(c);
    ASSERT_TRUE(low.ok());
    EXPECT_EQ(low->count, 7u);
}

TEST(RecordRows, ColumnsAndInsertStatements) {
    // Columns appear backquoted, in field order, matching the byte order of write_row.
    EXPECT_EQ(rowbinary::insert_statement<AlarmRecord>(AlarmRecord::TABLE),
              "INSERT INTO alarm_records(`alarm_id`,`id`,`level`,`status`,`position`,`area`,`fence`,`users`,"
              "`macs`,`data`,`created_at`,`updated_at`) FORMAT RowBinary");
    EXPECT_EQ(rowbinary::insert_statement<AlarmAction>(AlarmAction::TABLE),
              "INSERT INTO alarm_actions(`record_id`,`status`,`remark`,`created_at`) FORMAT RowBinary");
    // Checked at compile time; data is column 9, after macs, as in the encoded bytes.
    static_assert(AlarmRecord::COLUMNS.size() == 12 && AlarmRecord::COLUMNS[9] == "data");
    static_assert(AlarmAction::COLUMNS[0] == "record_id");
    static_assert(CountRecord::COLUMNS == std::array<std::string_view, 3>{"dimension", "value", "count"});
    static_assert(PendingCount::COLUMNS == std::array<std::string_view, 1>{"count"});
}

}  // namespace
