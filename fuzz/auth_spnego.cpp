// fuzz-libs: tv_auth
// The SPNEGO readers, and the SPNEGO mechanism fed an arbitrary server answer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "auth/ntlm.hpp"
#include "auth/spnego.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    (void)auth::spnego::decode_init(in);
    if (auto resp = auth::spnego::decode_resp(in)) {
        auto again = auth::spnego::decode_resp(auth::spnego::encode_resp(*resp));
        if (!again || again->response_token != resp->response_token) __builtin_trap();
    }
    auth::spnego::SpnegoMechanism mech(std::make_unique<auth::ntlm::NtlmMechanism>(
        auth::Credentials{"user", "password", "DOMAIN"}, "server",
        auth::ntlm::Inputs{std::array<std::uint8_t, 8>{}, auth::ntlm::Key{}, 1}));
    if (mech.step({})) {
        auto out = mech.step(in);
        if (out) (void)mech.step(in);
    }
    return 0;
}
