// fuzz-libs: tv_auth
// KDC replies into the Kerberos mechanism. The input is a list of KDC messages, each behind a
// 2-byte big-endian length; each one answers the request the mechanism raised before it. A
// pre-authentication error from a real KDC as the first message leads krb5 on to its second
// AS-REQ, so the later messages reach the AS-REP decoding as well.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "auth/kdc_discovery.hpp"
#include "auth/kerberos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A KDC that is never contacted, for the user's realm and any a referral leads to.
    static const auth::KdcLocation kdc = *auth::parse_kdc_url("tcp://127.0.0.1:88");
    auto made = auth::make_kerberos_mechanism({"alice", "Correct-Horse-7", "TORVANEL.TEST"},
                                              "rdp.torvanel.test", kdc);
    if (!made) return 0;
    auth::Mechanism& m = **made;
    auto out = m.step({});
    std::span<const std::uint8_t> in(data, size);
    while (out && out->asks_caller() && in.size() >= 2) {
        if (out->kdc_lookup) {
            out = m.kdc_located(kdc);
            continue;
        }
        const std::size_t n = std::min<std::size_t>((in[0] << 8) | in[1], in.size() - 2);
        std::vector<std::uint8_t> reply = {std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                           std::uint8_t(n >> 8), std::uint8_t(n)};
        reply.insert(reply.end(), in.begin() + 2, in.begin() + 2 + std::ptrdiff_t(n));
        in = in.subspan(2 + n);
        out = m.kdc_reply(std::move(reply));
    }
    if (out && !out->token.empty()) (void)m.step(out->token);
    return 0;
}
