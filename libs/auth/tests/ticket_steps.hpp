#pragma once
// Drives a TicketClient's lookups for tests that carry its requests themselves.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "krb/client.hpp"

namespace auth_test {

using Locate = std::function<std::optional<auth::KdcLocation>(const std::string& realm)>;

// The next KDC request of `client` after `ask`, every lookup on the way answered by `locate`;
// none once the client is done. Fails as the client does.
inline tv::expected<std::optional<auth::KdcRequest>, errors::Error> next_request(
    auth::krb::TicketClient& client,
    tv::expected<std::optional<auth::krb::KdcAsk>, errors::Error> ask, const Locate& locate) {
    while (ask && *ask && std::holds_alternative<auth::KdcLookup>(**ask)) {
        auto next = client.located(locate(std::get<auth::KdcLookup>(**ask).realm));
        if (!next) return tv::unexpected(std::move(next).error());
        ask = std::optional<auth::krb::KdcAsk>(std::move(*next));
    }
    if (!ask) return tv::unexpected(std::move(ask).error());
    if (!*ask) return std::nullopt;
    return std::get<auth::KdcRequest>(std::move(**ask));
}

// The same from the client's first request.
inline tv::expected<std::optional<auth::KdcRequest>, errors::Error> next_request(
    auth::krb::TicketClient& client, tv::expected<auth::krb::KdcAsk, errors::Error> first,
    const Locate& locate) {
    if (!first) return tv::unexpected(std::move(first).error());
    return next_request(client, std::optional<auth::krb::KdcAsk>(std::move(*first)), locate);
}

}  // namespace auth_test
