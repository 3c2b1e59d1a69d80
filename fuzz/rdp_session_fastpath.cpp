// fuzz-libs: tv_rdp
// Fast-path output through the session stage: the input is cut into PDUs at the lengths their
// headers give, so one run sees fragment sequences and pointer caches across PDUs.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp/session/session_stage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rdp::ConnectionResult c;
    c.remotefx_codec_id = 3;
    c.max_multifragment_size = 1 << 16;
    rdp::SessionStage stage(c);
    rdp::DesktopImage image(96, 64);
    std::size_t at = 0;
    while (at + 3 <= size) {
        std::size_t len = data[at + 1];
        if (len & 0x80) len = ((len & 0x7F) << 8) | data[at + 2];
        if (len < 2 || at + len > size) len = size - at;
        (void)stage.process_pdu(image, rdp::pdu::Action::fastpath,
                                std::span<const std::uint8_t>(data + at, len));
        at += len;
    }
    return 0;
}
