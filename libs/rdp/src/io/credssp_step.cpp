// The CredSSP step of finish_connect: the authentication library's sans-I/O CredSSP client
// driven over the framed TLS stream, its KDC exchanges carried by the caller's network client.
// Message lengths are logged, never their contents: they carry the credentials.

#include "auth/credssp.hpp"
#include "log/log.hpp"
#include "rdp/io/connect.hpp"
#include "rdp/io/credssp.hpp"
#include "rdp/pdu/frame.hpp"

namespace rdp::io {

namespace {

constexpr std::string_view TARGET = "rdp::io::credssp";

}  // namespace

boost::asio::awaitable<StackResult<void>> detail::run_credssp(
    FramedStream& stream, auth::credssp::CredsspClient client, NetworkClient& kdc,
    KdcLocator& locator, std::chrono::milliseconds wait_limit) {
    using auth::credssp::Step;
    auto step = client.step({});
    for (;;) {
        logging::event(logging::Level::trace, TARGET, "resolving network");
        while (step && step->kind != Step::Kind::send) {
            if (step->kind == Step::Kind::kdc_lookup) {
                // Off this thread: the lookup reads files and waits for DNS.
                auto where = co_await locator.locate(*step->lookup);
                step = client.kdc_located(std::move(where));
                continue;
            }
            logging::event(logging::Level::debug, TARGET, "waiting for the KDC");
            // A failed exchange ends the step as it is; the library is not resumed.
            auto reply = co_await kdc.send(*step->kdc);
            if (!reply) co_return tv::unexpected(std::move(reply).error());
            step = client.kdc_reply(std::move(*reply));
        }
        if (!step)
            co_return stack_fail("CredSSP", StackErrorKind::credssp, {}, std::move(step).error());

        logging::event(logging::Level::trace, TARGET, "CredSSP message sent",
                       {{"bytes", step->message.size()}});
        auto written = co_await stream.write_all(step->message);
        if (!written) co_return written;
        if (!step->expects_reply) break;

        logging::event(logging::Level::debug, TARGET, "waiting for the server");
        // A server that stops answering would otherwise hold the connection for ever.
        auto pdu = co_await next_pdu_within(stream, pdu::PduHint::der(), wait_limit);
        if (!pdu) co_return tv::unexpected(std::move(pdu).error());
        logging::event(logging::Level::trace, TARGET, "CredSSP message received",
                       {{"bytes", pdu->size()}});
        auto request = auth::credssp::decode_ts_request(*pdu);
        if (!request)
            co_return stack_fail("TSRequest", StackErrorKind::decode, {},
                                 std::move(request).error());
        step = client.step_request(*request);
    }
    co_return StackResult<void>{};
}

boost::asio::awaitable<StackResult<void>> perform_credssp(FramedStream& stream,
                                                          const CredsspInputs& inputs,
                                                          NetworkClient& kdc, KdcLocator& locator,
                                                          std::chrono::milliseconds wait_limit) {
    auto client = auth::credssp::CredsspClient::start(
        auth::Credentials{inputs.username, inputs.password.clone(), inputs.domain.value_or("")},
        inputs.server_public_key, inputs.server_name);
    co_return co_await detail::run_credssp(stream, std::move(client), kdc, locator, wait_limit);
}

}  // namespace rdp::io
