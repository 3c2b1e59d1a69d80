// fuzz-libs: tv_rdp
// RemoteFX messages, fed twice to one decoder so that a second message sees the state the
// first one left (context, region, quantization tables).
#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp/codecs/remotefx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> msg(data, size);
    rdp::DesktopImage image(100, 70);
    rdp::codecs::RemoteFxDecoder dec;
    (void)dec.decode(image, msg, 0, 0);
    (void)dec.decode(image, msg, -30, 20);
    std::int16_t coeffs[4096];
    rdp::codecs::rlgr_decode(rdp::codecs::RlgrMode::rlgr1, msg, coeffs);
    rdp::codecs::rlgr_decode(rdp::codecs::RlgrMode::rlgr3, msg, coeffs);
    return 0;
}
