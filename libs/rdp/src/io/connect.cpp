/*
 * Drives an RdpConnector over a FramedStream in two phases on either side of a security upgrade
 * that the caller performs. begin_connect steps the connector until it reaches
 * ensure_security_upgrade, and the caller then upgrades the transport and calls
 * mark_security_upgraded. finish_connect runs CredSSP if the connector is in its credssp state,
 * then steps it to connected and returns its connection result. Every wait for the server is
 * bounded by wait_limit through next_pdu_within.
 */
#include "rdp/io/connect.hpp"

#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "rdp/io/credssp.hpp"

namespace rdp::io {

namespace {

constexpr std::string_view TARGET = "rdp::io::connect";

// Steps the connector until it stops for `until` or, with no input to wait for, for the
// caller. Every PDU in and out goes through the framed stream.
boost::asio::awaitable<StackResult<void>> drive(FramedStream& stream, RdpConnector& connector,
                                                ConnectorState until,
                                                std::chrono::milliseconds wait_limit) {
    // out is reused across iterations and cleared before each step, so only that step's bytes are
    // written.
    std::vector<std::uint8_t> out;
    while (connector.state() != until) {
        const auto hint = connector.next_pdu_hint();
        std::vector<std::uint8_t> pdu;
        // A hint means the connector expects input. Without one, only the two sending states may
        // step on an empty PDU. Any other state without a hint could never be satisfied by a read,
        // so it throws.
        if (hint) {
            logging::event(logging::Level::debug, TARGET, "waiting for the server",
                           {{"state", state_name(connector.state())}});
            auto read = co_await next_pdu_within(stream, *hint, wait_limit);
            if (!read) co_return tv::unexpected(std::move(read).error());
            pdu = std::move(*read);
        } else if (connector.state() != ConnectorState::connection_initiation_send_request &&
                   connector.state() != ConnectorState::basic_settings_exchange_send_initial) {
            throw std::logic_error(std::string("connector stopped in state ") +
                                   state_name(connector.state()));
        }
        out.clear();
        // The connector appends whatever it must send to out. It gets an empty pdu when it only
        // sends.
        auto stepped = connector.step(pdu, out);
        if (!stepped) co_return stepped;
        if (!out.empty()) {
            auto written = co_await stream.write_all(out);
            // The client info PDU among them holds the password.
            wire::wipe(out.data(), out.size());
            // The write result is checked after the wipe, so the buffer is cleared even when the
            // write failed.
            if (!written) co_return written;
        }
    }
    co_return StackResult<void>{};
}

}  // namespace

// Races the read against a timer, and the || operator cancels whichever has not finished. Index 1
// means the timer won. For example, with a limit of 5000 ms and no whole PDU within 5 s, this
// returns a timeout error. Index 0 carries the read's own result, error or PDU.
boost::asio::awaitable<StackResult<std::vector<std::uint8_t>>> next_pdu_within(
    FramedStream& stream, pdu::PduHint hint, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(limit);
    auto raced = co_await (stream.next_pdu(hint) || timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 1) {
        co_return stack_fail("read frame by hint", StackErrorKind::custom, {},
                             errors::Error("timed out waiting for the server"));
    }
    co_return std::move(std::get<0>(raced));
}

boost::asio::awaitable<StackResult<void>> begin_connect(FramedStream& stream,
                                                        RdpConnector& connector,
                                                        std::chrono::milliseconds wait_limit) {
    logging::Span span(logging::Level::info, TARGET, "begin_connect");
    logging::event(logging::Level::info, TARGET, "RDP connection procedure started");
    // Stops at ensure_security_upgrade so the caller can upgrade the transport before anything
    // more is sent.
    co_return co_await drive(stream, connector, ConnectorState::ensure_security_upgrade,
                             wait_limit);
}

void mark_security_upgraded(RdpConnector& connector) {
    logging::Span span(logging::Level::info, TARGET, "mark_security_upgraded");
    connector.mark_security_upgraded();
}

// The connector is taken by value and consumed, since its connection result is the output.
boost::asio::awaitable<StackResult<ConnectionResult>> finish_connect(
    FramedStream& stream, RdpConnector connector, NetworkClient& kdc, KdcLocator& locator,
    std::string server_name, std::vector<std::uint8_t> server_public_key,
    std::chrono::milliseconds wait_limit) {
    logging::Span span(logging::Level::info, TARGET, "finish_connect");
    // CredSSP runs only when the connector stopped in its credssp state. That state without
    // should_perform_credssp selected is a programming error, so it throws.
    if (connector.state() == ConnectorState::credssp) {
        if (!connector.should_perform_credssp())
            throw std::logic_error("CredSSP state without CredSSP selected");
        logging::Span credssp_span(logging::Level::trace, TARGET, "credssp");
        // The inputs get a clone of the password, and the connector keeps its own.
        CredsspInputs inputs{connector.credentials().username,
                             connector.credentials().password.clone(),
                             connector.domain(),
                             connector.selected_protocol(),
                             std::move(server_name),
                             std::move(server_public_key)};
        auto done = co_await perform_credssp(stream, inputs, kdc, locator, wait_limit);
        if (!done) co_return tv::unexpected(std::move(done).error());
        // Moves the connector past the credssp state before the remaining steps are driven.
        connector.mark_credssp_done();
    }
    auto driven = co_await drive(stream, connector, ConnectorState::connected, wait_limit);
    if (!driven) co_return tv::unexpected(std::move(driven).error());
    logging::event(logging::Level::info, TARGET, "RDP connection established");
    co_return connector.connection_result();
}

}  // namespace rdp::io
