// Frames on standard output: their bytes, the way the writer drives a short or failing
// output, and the size limit.
#include "worker_core/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "errors/error.hpp"
#include "errors/testing/matchers.hpp"

namespace {

using errors::testing::Succeeded;

using Bytes = std::vector<std::uint8_t>;
using worker::FrameKind;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An output that takes at most `chunk` bytes a write, takes nothing once `capacity` bytes are
// in, or fails with `fail_with` at the write that would pass `fail_at` bytes.
class ScriptedSink : public worker::ByteSink {
public:
    std::size_t chunk = SIZE_MAX;
    std::size_t capacity = SIZE_MAX;
    std::size_t fail_at = SIZE_MAX;
    std::error_code fail_with = std::error_code(EIO, std::system_category());
    std::optional<std::error_code> flush_error;

    Bytes taken;
    std::vector<std::size_t> offered;  // the size of every write offered
    int flushes = 0;

    tv::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> b) override {
        offered.push_back(b.size());
        if (taken.size() + b.size() > fail_at) return tv::unexpected(fail_with);
        std::size_t n = std::min({b.size(), chunk, capacity - taken.size()});
        taken.insert(taken.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    tv::expected<void, std::error_code> flush() override {
        ++flushes;
        if (flush_error) return tv::unexpected(*flush_error);
        return {};
    }
};

TEST(FrameWriter, FrameBytes) {
    struct Case {
        FrameKind kind;
        Bytes payload;
        Bytes expected;
    };
    const Case cases[] = {
        {FrameKind::CursorHidden, {}, {0, 0, 0, 1, 4}},
        {FrameKind::CursorDefault, {}, {0, 0, 0, 1, 5}},
        {FrameKind::Connected, {1}, {0, 0, 0, 2, 1, 1}},
        {FrameKind::CursorPosition, {0, 1, 1, 0}, {0, 0, 0, 5, 3, 0, 1, 1, 0}},
        {FrameKind::SessionEnded, bytes_of("client shutdown"),
         cat({0, 0, 0, 0x10, 8}, bytes_of("client shutdown"))},
        {FrameKind::SessionEnded, bytes_of("stdin EOF"),
         cat({0, 0, 0, 0x0A, 8}, bytes_of("stdin EOF"))},
        {FrameKind::ErrorText, bytes_of("unsupported protocol_version (expected 1)"),
         cat({0, 0, 0, 42, 9}, bytes_of("unsupported protocol_version (expected 1)"))},
    };
    ScriptedSink sink;
    Bytes all;
    for (const auto& c : cases) {
        auto r = worker::write_frame_to(sink, c.kind, c.payload);
        ASSERT_THAT(r, Succeeded());
        all = cat(all, c.expected);
    }
    // Frames follow each other with nothing between them.
    EXPECT_EQ(sink.taken, all);
}

TEST(FrameWriter, ShortWritesAreCompleted) {
    ScriptedSink sink;
    sink.chunk = 1;
    auto payload = bytes_of("stdin EOF");
    ASSERT_TRUE(worker::write_frame_to(sink, FrameKind::SessionEnded, payload));
    EXPECT_EQ(sink.taken, cat({0, 0, 0, 0x0A, 8}, payload));
    EXPECT_EQ(sink.flushes, 1);
    // Each write offers everything not yet taken of its part.
    EXPECT_EQ(sink.offered, (std::vector<std::size_t>{4, 3, 2, 1, 1, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(FrameWriter, PartsAreWrittenSeparatelyAndEmptyPayloadNeedsNoWrite) {
    ScriptedSink sink;
    ASSERT_TRUE(worker::write_frame_to(sink, FrameKind::CursorDefault, {}));
    EXPECT_EQ(sink.offered, (std::vector<std::size_t>{4, 1}));
    EXPECT_EQ(sink.flushes, 1);
}

TEST(FrameWriter, WriteThatTakesNothingIsWriteZero) {
    ScriptedSink sink;
    sink.capacity = 3;
    auto r = worker::write_frame_to(sink, FrameKind::Connected, Bytes{1});
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::io_error_text(r.error()), "write zero");
    EXPECT_EQ(sink.taken, (Bytes{0, 0, 0}));
    EXPECT_EQ(sink.flushes, 0);
}

TEST(FrameWriter, FailedWriteKeepsWhatWasTaken) {
    ScriptedSink sink;
    sink.fail_at = 7;
    sink.chunk = 4;
    auto r = worker::write_frame_to(sink, FrameKind::SessionEnded, bytes_of("client shutdown"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::error_code(EIO, std::system_category()));
    // header and kind went out; the payload's first write was refused whole
    EXPECT_EQ(sink.taken, (Bytes{0, 0, 0, 0x10, 8}));
}

TEST(FrameWriter, FailedFlushFailsTheFrame) {
    ScriptedSink sink;
    sink.flush_error = std::error_code(EIO, std::system_category());
    auto r = worker::write_frame_to(sink, FrameKind::CursorHidden, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::io_error_text(r.error()), "Input/output error (os error 5)");
}

TEST(FrameWriter, LengthFieldLimit) {
    EXPECT_EQ(worker::frame_length(0).value(), 1u);
    EXPECT_EQ(worker::frame_length(8'294'404).value(), 0x007E9005u);
    EXPECT_EQ(worker::frame_length(4'294'967'294).value(), 0xFFFFFFFFu);
    auto over = worker::frame_length(4'294'967'295);
    ASSERT_FALSE(over);
    EXPECT_EQ(errors::io_error_text(over.error()), "frame too large");
    EXPECT_EQ(over.error(), errors::io_errc::frame_too_large);
}

// Address space for a payload at the limit, without memory behind it: any read of it faults,
// so a writer that touched the payload before failing would crash the test.
struct Reserved {
    explicit Reserved(std::size_t n) : size(n) {
        p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~Reserved() {
        if (p != MAP_FAILED) munmap(p, size);
    }
    std::span<const std::uint8_t> span() const {
        return {static_cast<const std::uint8_t*>(p), size};
    }
    std::size_t size;
    void* p;
};

TEST(FrameWriter, LargestPayloadGetsAllOnesAndOneMoreByteWritesNothing) {
    {
        Reserved payload(4'294'967'294);
        ASSERT_NE(payload.p, MAP_FAILED);
        ScriptedSink sink;
        sink.fail_at = 5;  // header and kind go out, the payload is refused unread
        auto r = worker::write_frame_to(sink, FrameKind::FrameUpdate, payload.span());
        ASSERT_FALSE(r);
        EXPECT_EQ(sink.taken, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 2}));
    }
    {
        Reserved payload(4'294'967'295);
        ASSERT_NE(payload.p, MAP_FAILED);
        ScriptedSink sink;
        auto r = worker::write_frame_to(sink, FrameKind::FrameUpdate, payload.span());
        ASSERT_FALSE(r);
        EXPECT_EQ(errors::io_error_text(r.error()), "frame too large");
        EXPECT_TRUE(sink.offered.empty());
        EXPECT_EQ(sink.flushes, 0);
    }
}

TEST(FrameWriter, PayloadPiecesFollowEachOtherEachFromWhereItLies) {
    ScriptedSink sink;
    const Bytes a = bytes_of("ab"), b = bytes_of("cde");
    const worker::FramePiece pieces[] = {a, {}, b};
    ASSERT_TRUE(worker::write_gathered_frame_to(sink, FrameKind::FrameUpdate, pieces));
    EXPECT_EQ(sink.taken, (Bytes{0, 0, 0, 6, 2, 'a', 'b', 'c', 'd', 'e'}));
    EXPECT_EQ(sink.offered, (std::vector<std::size_t>{4, 1, 2, 3}));
    EXPECT_EQ(sink.flushes, 1);
}

TEST(FrameWriter, LimitCountsEveryPieceOfThePayload) {
    Reserved big(4'294'967'290);
    ASSERT_NE(big.p, MAP_FAILED);
    const Bytes four(4), five(5);
    {
        ScriptedSink sink;
        sink.fail_at = 5;
        const worker::FramePiece pieces[] = {four, big.span()};
        EXPECT_FALSE(worker::write_gathered_frame_to(sink, FrameKind::FrameUpdate, pieces));
        EXPECT_EQ(sink.taken, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 2}));
    }
    {
        ScriptedSink sink;
        const worker::FramePiece pieces[] = {five, big.span()};
        auto r = worker::write_gathered_frame_to(sink, FrameKind::FrameUpdate, pieces);
        ASSERT_FALSE(r);
        EXPECT_EQ(errors::io_error_text(r.error()), "frame too large");
        EXPECT_TRUE(sink.offered.empty());
    }
}

}  // namespace
