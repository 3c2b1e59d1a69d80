#include "rdp/io/framed_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "errors/testing/matchers.hpp"
#include "io/io_util.hpp"
#include "pdu/test_util.hpp"

using namespace rdp;
using namespace rdp::test;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

namespace {

using errors::testing::FailedWith;

awaitable<void> write_raw(LocalSocket& s, std::vector<std::uint8_t> bytes) {
    co_await boost::asio::async_write(s, boost::asio::buffer(bytes), use_awaitable);
}

// A TPKT PDU of `size` bytes whose body bytes carry `tag`.
std::vector<std::uint8_t> tpkt(std::size_t size, std::uint8_t tag) {
    std::vector<std::uint8_t> p(size, tag);
    p[0] = 3;
    p[1] = 0;
    p[2] = std::uint8_t(size >> 8);
    p[3] = std::uint8_t(size);
    return p;
}

}  // namespace

TEST(FramedStream, StreamSplitAtEveryOffsetGivesTheSamePdus) {
    const auto a = tpkt(11, 0xA1), b = hex("00 83 00"), c = tpkt(300, 0xC3);
    std::vector<std::uint8_t> all(a);
    auto fast = b;
    fast.resize(0x300, 0xB2);
    fast[0] = 0;
    fast[1] = 0x83;
    fast[2] = 0x00;
    all.insert(all.end(), fast.begin(), fast.end());
    all.insert(all.end(), c.begin(), c.end());
    for (std::size_t cut = 1; cut < all.size(); cut += 37) {
        boost::asio::io_context io;
        SocketPair pair(io);
        io::FramedStream framed(io::make_stream(std::move(pair.client)));
        run(io, [&]() -> awaitable<void> {
            co_await write_raw(pair.server, {all.begin(), all.begin() + cut});
            co_await write_raw(pair.server, {all.begin() + cut, all.end()});
            auto p1 = co_await framed.next_pdu(pdu::PduHint::x224_or_fastpath());
            auto p2 = co_await framed.next_pdu(pdu::PduHint::x224_or_fastpath());
            auto p3 = co_await framed.next_pdu(pdu::PduHint::x224());
            EXPECT_TRUE(p1 && *p1 == a) << cut;
            EXPECT_TRUE(p2 && *p2 == fast) << cut;
            EXPECT_TRUE(p3 && *p3 == c) << cut;
            EXPECT_TRUE(framed.buffered().empty());
        }());
    }
}

TEST(FramedStream, EndOfStreamBeforeAWholePdu) {
    for (std::size_t sent : {0u, 2u, 10u}) {
        boost::asio::io_context io;
        SocketPair pair(io);
        io::FramedStream framed(io::make_stream(std::move(pair.client)));
        run(io, [&]() -> awaitable<void> {
            auto p = tpkt(19, 1);
            co_await write_raw(pair.server, {p.begin(), p.begin() + sent});
            pair.server.close();
            auto r = co_await framed.next_pdu(pdu::PduHint::x224());
            EXPECT_THAT(r, FailedWith("[read frame by hint] custom error: not enough bytes"));
        }());
    }
}

TEST(FramedStream, BadHeaderIsADecodeError) {
    boost::asio::io_context io;
    SocketPair pair(io);
    io::FramedStream framed(io::make_stream(std::move(pair.client)));
    run(io, [&]() -> awaitable<void> {
        co_await write_raw(pair.server, hex("07 00 00 0b"));
        auto r = co_await framed.next_pdu(pdu::PduHint::x224());
        CO_ASSERT(!(r.has_value()));
        EXPECT_EQ(r.error().context, "frame");
        EXPECT_EQ(r.error().kind, StackErrorKind::decode);
    }());
}

TEST(FramedStream, CancelledReadLosesNothing) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context io;
    SocketPair pair(io);
    io::FramedStream framed(io::make_stream(std::move(pair.client)));
    const auto p = tpkt(40, 0x5A);
    run(io, [&]() -> awaitable<void> {
        co_await write_raw(pair.server, {p.begin(), p.begin() + 15});
        boost::asio::steady_timer timer(io, std::chrono::milliseconds(50));
        // The timer wins; the read is abandoned with 15 bytes in hand.
        auto first = co_await (framed.next_pdu(pdu::PduHint::x224()) ||
                               timer.async_wait(use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        EXPECT_EQ(framed.buffered().size(), 15u);
        co_await write_raw(pair.server, {p.begin() + 15, p.end()});
        auto r = co_await framed.next_pdu(pdu::PduHint::x224());
        CO_ASSERT(r.has_value());
        EXPECT_EQ(*r, p);
    }());
}

TEST(FramedStream, IntoInnerGivesBackUnreadBytesAndCarryOverStartsTheNext) {
    boost::asio::io_context io;
    SocketPair pair(io);
    auto framed = std::make_unique<io::FramedStream>(io::make_stream(std::move(pair.client)));
    const auto a = tpkt(8, 1), b = tpkt(9, 2);
    std::vector<std::uint8_t> both(a);
    both.insert(both.end(), b.begin(), b.end());
    run(io, [&]() -> awaitable<void> {
        co_await write_raw(pair.server, both);
        // One read may take both PDUs; wait until the second has arrived too.
        boost::asio::steady_timer t(io, std::chrono::milliseconds(20));
        co_await t.async_wait(use_awaitable);
        auto r = co_await framed->next_pdu(pdu::PduHint::x224());
        CO_ASSERT(r && *r == a);
        auto parts = std::move(*framed).into_inner();
        CO_ASSERT(parts.stream != nullptr);
        io::FramedStream next(std::move(parts.stream), std::move(parts.unread));
        auto r2 = co_await next.next_pdu(pdu::PduHint::x224());
        CO_ASSERT(r2.has_value());
        EXPECT_EQ(*r2, b);
    }());
}

TEST(FramedStream, SplitHalvesReadAndWriteFromOneTask) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context io;
    SocketPair pair(io);
    io::FramedStream framed(io::make_stream(std::move(pair.client)));
    auto [reader, writer] = std::move(framed).split();
    run(io, [&]() -> awaitable<void> {
        const auto out = tpkt(12, 7);
        // A read waits while the write goes out and the peer echoes it.
        auto echo = [&]() -> awaitable<void> {
            std::vector<std::uint8_t> got(12);
            co_await boost::asio::async_read(pair.server, boost::asio::buffer(got), use_awaitable);
            co_await write_raw(pair.server, got);
        };
        boost::asio::co_spawn(io, echo(), boost::asio::detached);
        auto [read,
              written] = co_await (reader.next_pdu(pdu::PduHint::x224()) && writer.write_all(out));
        EXPECT_TRUE(written.has_value());
        CO_ASSERT(read.has_value());
        EXPECT_EQ(*read, out);
    }());
}

TEST(FramedStream, WriteToAClosedPeerFails) {
    boost::asio::io_context io;
    SocketPair pair(io);
    io::FramedStream framed(io::make_stream(std::move(pair.client)));
    pair.server.close();
    run(io, [&]() -> awaitable<void> {
        std::vector<std::uint8_t> big(1 << 20, 1);
        StackResult<void> r;
        for (int i = 0; i < 4 && r; ++i) r = co_await framed.write_all(big);
        CO_ASSERT(!(r.has_value()));
        EXPECT_EQ(r.error().context, "write all");
        EXPECT_EQ(r.error().kind, StackErrorKind::custom);
        CO_ASSERT(r.error().cause.has_value());
        EXPECT_NE(r.error().cause->one_line().find("os error"), std::string::npos);
    }());
}
