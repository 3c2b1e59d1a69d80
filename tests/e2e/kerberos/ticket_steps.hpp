#pragma once
// Drives a TicketClient's lookups for tests that carry its requests themselves.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "errors/try.hpp"
#include "krb/client.hpp"

namespace auth_test {

using Locate = std::function<std::optional<auth::KdcLocation>(const std::string& realm)>;

// The next KDC request of `client` after `ask`, every lookup on the way answered by `locate`;
// none once the client is done. Fails as the client does.
inline errors::Result<std::optional<auth::KdcRequest>> next_request(
    auth::krb::TicketClient& client, errors::Result<std::optional<auth::krb::KdcAsk>> ask,
    const Locate& locate) {
    while (ask && *ask && std::holds_alternative<auth::KdcLookup>(**ask)) {
        auto next = TRY(client.located(locate(std::get<auth::KdcLookup>(**ask).realm)));
        ask = std::optional<auth::krb::KdcAsk>(std::move(next));
    }
    if (!ask) return tv::unexpected(std::move(ask).error());
    if (!*ask) return std::nullopt;
    return std::get<auth::KdcRequest>(std::move(**ask));
}

// The same from the client's first request.
inline errors::Result<std::optional<auth::KdcRequest>> next_request(
    auth::krb::TicketClient& client, errors::Result<auth::krb::KdcAsk> first,
    const Locate& locate) {
    return next_request(client, std::optional<auth::krb::KdcAsk>(TRY(std::move(first))), locate);
}

}  // namespace auth_test
