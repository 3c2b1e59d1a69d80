#include "rdp/io/connect.hpp"

#include <gtest/gtest.h>

#include "connector/fake_server.hpp"
#include "errors/testing/matchers.hpp"
#include "io/io_util.hpp"

using namespace rdp;
using namespace rdp::test;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

namespace {

using errors::testing::FailedWith;

struct NoKdc : io::NetworkClient, io::KdcLocator {
    awaitable<StackResult<std::vector<std::uint8_t>>> send(const auth::KdcRequest&) override {
        co_return stack_fail("KDC", StackErrorKind::general);
    }
    awaitable<std::optional<auth::KdcLocation>> locate(const auth::KdcLookup&) override {
        co_return std::nullopt;
    }
};

ConnectorSettings settings(bool credssp) {
    ConnectorSettings s;
    s.desktop_size = {800, 600};
    s.enable_credssp = credssp;
    s.credentials = {"user", "pass"};
    s.client_name = "Torvanel";
    return s;
}

// Reads one client PDU (TPKT framed) from the server's end.
awaitable<std::vector<std::uint8_t>> read_client_pdu(LocalSocket& s) {
    std::vector<std::uint8_t> head(4);
    co_await boost::asio::async_read(s, boost::asio::buffer(head), use_awaitable);
    std::vector<std::uint8_t> rest((std::size_t(head[2]) << 8 | head[3]) - 4);
    co_await boost::asio::async_read(s, boost::asio::buffer(rest), use_awaitable);
    head.insert(head.end(), rest.begin(), rest.end());
    co_return head;
}
awaitable<void> send(LocalSocket& s, const std::vector<std::uint8_t>& b) {
    co_await boost::asio::async_write(s, boost::asio::buffer(b), use_awaitable);
}

// The server side of a TLS-only sequence (without the TLS): it answers each client PDU the
// way a plain server does.
awaitable<void> serve(LocalSocket& s, std::uint32_t selected) {
    (void)co_await read_client_pdu(s);  // connection request
    co_await send(s, confirm(selected));
    if (selected != pdu::PROTOCOL_SSL) {
        // A CredSSP server that refuses the logon at once: TSRequest { version 3, errorCode }.
        const std::vector<std::uint8_t> refusal{0x30, 0x0d, 0xa0, 0x03, 0x02, 0x01, 0x03, 0xa4,
                                                0x06, 0x02, 0x04, 0xc0, 0x00, 0x00, 0x6d};
        co_await send(s, refusal);
        co_return;
    }
    (void)co_await read_client_pdu(s);  // connect initial
    co_await send(s, connect_response());
    (void)co_await read_client_pdu(s);  // erect domain
    (void)co_await read_client_pdu(s);  // attach user
    co_await send(s, attach_confirm());
    (void)co_await read_client_pdu(s);
    co_await send(s, join_confirm(USER_ID));
    (void)co_await read_client_pdu(s);
    co_await send(s, join_confirm(IO_ID));
    (void)co_await read_client_pdu(s);  // client info
    co_await send(s, valid_client());
    co_await send(s, demand_active());
    for (int i = 0; i < 5; ++i) (void)co_await read_client_pdu(s);  // confirm + finalization
    // The server's finalization PDUs and a first update in one write.
    std::vector<std::uint8_t> all;
    for (const auto& p : {synchronize(), control(pdu::CTRLACTION_COOPERATE),
                          control(pdu::CTRLACTION_GRANTED_CONTROL), font_map(),
                          std::vector<std::uint8_t>{0x00, 0x03, 0x00}})
        all.insert(all.end(), p.begin(), p.end());
    co_await send(s, all);
}

}  // namespace

TEST(Connect, TlsOnlySequenceOverAStream) {
    boost::asio::io_context io;
    SocketPair pair(io);
    boost::asio::co_spawn(io, serve(pair.server, pdu::PROTOCOL_SSL), boost::asio::detached);
    run(io, [&]() -> awaitable<void> {
        io::FramedStream framed(io::make_stream(std::move(pair.client)));
        RdpConnector connector(settings(false), ClientAddress{"127.0.0.1", 1, false});
        auto begun = co_await io::begin_connect(framed, connector);
        CO_ASSERT(begun.has_value());
        EXPECT_EQ(connector.state(), ConnectorState::ensure_security_upgrade);
        // Where the TLS upgrade would be: take the stream apart and wrap it again.
        auto parts = std::move(framed).into_inner();
        EXPECT_TRUE(parts.unread.empty());
        io::FramedStream secured(std::move(parts.stream), std::move(parts.unread));
        io::mark_security_upgraded(connector);
        NoKdc kdc;
        auto result = co_await io::finish_connect(secured, std::move(connector), kdc, kdc,
                                                  std::string("server"),
                                                  std::vector<std::uint8_t>{});
        CO_ASSERT(result.has_value());
        EXPECT_EQ(result->user_channel_id, USER_ID);
        EXPECT_EQ(result->share_id, SHARE_ID);
        // The update behind the font map stays buffered for the session.
        EXPECT_EQ(secured.buffered().size(), 3u);
    }());
}

TEST(Connect, CredsspSelectedRunsTheCredsspStep) {
    boost::asio::io_context io;
    SocketPair pair(io);
    boost::asio::co_spawn(io, serve(pair.server, pdu::PROTOCOL_HYBRID_EX), boost::asio::detached);
    run(io, [&]() -> awaitable<void> {
        io::FramedStream framed(io::make_stream(std::move(pair.client)));
        RdpConnector connector(settings(true), ClientAddress{"127.0.0.1", 1, false});
        CO_ASSERT((co_await io::begin_connect(framed, connector)).has_value());
        EXPECT_TRUE(connector.should_perform_credssp());
        io::mark_security_upgraded(connector);
        NoKdc kdc;
        std::vector<std::uint8_t> key{1, 2, 3};
        auto result = co_await io::finish_connect(framed, std::move(connector), kdc, kdc,
                                                  std::string("server"), std::move(key));
        EXPECT_THAT(
            result,
            FailedWith("[CredSSP] CredSSP: server refused the authentication: STATUS_LOGON_FAILURE "
                       "(0xC000006D)"));
    }());
}

TEST(Connect, ServerEndsOrRefusesTheNegotiation) {
    struct Case {
        std::vector<std::uint8_t> answer;
        const char* text;
    };
    const Case cases[] = {
        {std::vector<std::uint8_t>{}, "[read frame by hint] custom error: not enough bytes"},
        {std::vector<std::uint8_t>{3, 0, 0, 19, 14},
         "[read frame by hint] custom error: not enough bytes"},
        {pdu::encode_connection_confirm(pdu::NegotiationFailure{5}),
         "[negotiation failure] negotiation failure: server requires Enhanced RDP Security with "
         "CredSSP: server requires Enhanced RDP Security with CredSSP"},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        SocketPair pair(io);
        auto server = [&]() -> awaitable<void> {
            (void)co_await read_client_pdu(pair.server);
            if (!c.answer.empty()) co_await send(pair.server, c.answer);
            pair.server.close();
        };
        boost::asio::co_spawn(io, server(), boost::asio::detached);
        run(io, [&]() -> awaitable<void> {
            io::FramedStream framed(io::make_stream(std::move(pair.client)));
            RdpConnector connector(settings(true), ClientAddress{"127.0.0.1", 1, false});
            auto r = co_await io::begin_connect(framed, connector);
            EXPECT_THAT(r, FailedWith(c.text));
        }());
    }
}

TEST(Connect, SilentServerEndsInATimeout) {
    // One answer that announces more bytes than it sends, then nothing.
    boost::asio::io_context io;
    SocketPair pair(io);
    auto server = [&]() -> awaitable<void> {
        (void)co_await read_client_pdu(pair.server);
        const std::vector<std::uint8_t> part{3, 0, 0, 19, 14, 0xD0};
        co_await send(pair.server, part);
    };
    boost::asio::co_spawn(io, server(), boost::asio::detached);
    run(io, [&]() -> awaitable<void> {
        io::FramedStream framed(io::make_stream(std::move(pair.client)));
        RdpConnector connector(settings(false), ClientAddress{"127.0.0.1", 1, false});
        auto r = co_await io::begin_connect(framed, connector, std::chrono::milliseconds(100));
        EXPECT_THAT(
            r, FailedWith("[read frame by hint] custom error: timed out waiting for the server"));
        // What arrived is still buffered.
        EXPECT_EQ(framed.buffered().size(), 6u);
    }());
}
