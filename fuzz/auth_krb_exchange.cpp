// fuzz-libs: tv_auth
// KDC replies into the library's own ticket exchanges. The input is a list of KDC messages,
// each behind a 2-byte big-endian length; each one answers the request raised before it. A
// pre-authentication error from a real KDC as the first message leads on to the second
// AS-REQ, so the later messages reach the AS-REP decoding as well.

#include <algorithm>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "../libs/auth/src/krb/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace k = auth::krb;
    k::TicketRequest r;
    r.client = {k::NT_PRINCIPAL, {"alice"}};
    r.realm = "TORVANEL.TEST";
    const std::string password = "Correct-Horse-7";
    r.password = k::Secret(std::vector<std::uint8_t>(password.begin(), password.end()));
    r.service = {k::NT_SRV_INST, {"TERMSRV", "rdp.torvanel.test"}};
    auth::KdcLocation loc;
    loc.url.scheme = "tcp";
    loc.url.host = "127.0.0.1";
    r.kdcs.emplace(r.realm, loc);
    k::TicketClient client(std::move(r));
    auto first = client.start();
    if (!first) return 0;
    std::span<const std::uint8_t> in(data, size);
    bool pending = true;
    while (pending && in.size() >= 2) {
        const std::size_t n = std::min<std::size_t>((in[0] << 8) | in[1], in.size() - 2);
        std::vector<std::uint8_t> reply = {std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                           std::uint8_t(n >> 8), std::uint8_t(n)};
        reply.insert(reply.end(), in.begin() + 2, in.begin() + 2 + std::ptrdiff_t(n));
        in = in.subspan(2 + n);
        auto next = client.reply(reply);
        pending = next && next->has_value();
        // A realm a referral leads to has its KDC at the same place.
        if (pending && std::holds_alternative<auth::KdcLookup>(**next))
            pending = client.located(loc).has_value();
    }
    return 0;
}
