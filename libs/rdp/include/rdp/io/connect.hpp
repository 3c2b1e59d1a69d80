#pragma once
// The async drivers of the connection sequence: `begin_connect` runs the negotiation in the
// clear up to the security upgrade, the caller upgrades the stream to TLS and calls
// `mark_security_upgraded`, and `finish_connect` runs CredSSP (when selected) and the rest of
// the sequence up to the connected state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/connection_result.hpp"
#include "rdp/connector/connector.hpp"
#include "rdp/io/framed_stream.hpp"
#include "rdp/io/kdc_locator.hpp"
#include "rdp/io/network_client.hpp"
#include "rdp/stack_error.hpp"

namespace rdp::io {

// How long the drivers wait for each server PDU of the connection sequence. A server that
// sends part of a PDU and then nothing, or nothing at all, would otherwise hold the sequence
// for ever; the failure is "[read frame by hint] custom error: timed out waiting for the
// server".
inline constexpr std::chrono::milliseconds SERVER_WAIT_LIMIT{30000};

// One server PDU, waited for at most `limit`. Fails as `FramedStream::next_pdu` does, or with
// "[read frame by hint] custom error: timed out waiting for the server"; what arrived before
// the limit stays buffered.
boost::asio::awaitable<StackResult<std::vector<std::uint8_t>>> next_pdu_within(
    FramedStream& stream, pdu::PduHint hint, std::chrono::milliseconds limit);

// Sends the connection request and reads the server's answer. Returns once the connector
// waits for the security upgrade. Fails with the connector's StackError or the framed
// stream's ("read frame by hint", "write all").
boost::asio::awaitable<StackResult<void>> begin_connect(
    FramedStream& stream, RdpConnector& connector,
    std::chrono::milliseconds wait_limit = SERVER_WAIT_LIMIT);

// Tells the connector that the stream now runs over TLS.
void mark_security_upgraded(RdpConnector& connector);

// CredSSP when the connector calls for it, then the rest of the sequence. `stream` runs over
// TLS. The authentication library finds its KDC by its own means, through `locator`, and its
// KDC exchanges go through `kdc`. Fails with the StackError of the failed step. Every wait for
// the server, CredSSP's included, is bounded by `wait_limit`.
boost::asio::awaitable<StackResult<ConnectionResult>> finish_connect(
    FramedStream& stream, RdpConnector connector, NetworkClient& kdc, KdcLocator& locator,
    std::string server_name, std::vector<std::uint8_t> server_public_key,
    std::chrono::milliseconds wait_limit = SERVER_WAIT_LIMIT);

}  // namespace rdp::io
