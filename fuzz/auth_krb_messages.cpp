// fuzz-libs: tv_auth
// The Kerberos message readers one by one, and the configuration parser: the first byte picks
// the reader, the rest is its input.

#include <cstdint>
#include <span>
#include <string_view>

#include "auth/kerberos_config.hpp"
#include "../libs/auth/src/krb/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    namespace k = auth::krb;
    switch (data[0] % 8) {
        case 0: (void)k::decode_kdc_rep(in); break;
        case 1: {
            auto e = k::decode_krb_error(in);
            if (e && e->e_data) {
                auto methods = k::decode_method_data(*e->e_data);
                if (methods)
                    for (const auto& pa : *methods) (void)k::decode_etype_info2(pa.value);
            }
            break;
        }
        case 2: (void)k::decode_etype_info2(in); break;
        case 3: (void)k::decode_enc_kdc_rep_part(in); break;
        case 4: (void)k::decode_ap_rep(in); break;
        case 5: (void)k::decode_enc_ap_rep_part(in); break;
        case 6:
            (void)k::parse_kerberos_time(
                std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
            break;
        case 7: {
            k::KerberosConfig c;
            k::parse_kerberos_config(
                std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), c);
            break;
        }
    }
    return 0;
}
