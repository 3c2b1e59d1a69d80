// fuzz-libs: tv_rdp
// Slow-path PDUs (TPKT, X.224, MCS, share headers, update, pointer, error info) through the
// session stage, cut at the lengths their TPKT headers give.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp/session/session_stage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rdp::ConnectionResult c;
    c.io_channel_id = 1003;
    c.user_channel_id = 1007;
    rdp::SessionStage stage(c);
    rdp::DesktopImage image(64, 48);
    (void)stage.request_shutdown();
    std::size_t at = 0;
    while (at + 4 <= size) {
        std::size_t len = (std::size_t(data[at + 2]) << 8) | data[at + 3];
        if (len < 4 || at + len > size) len = size - at;
        (void)stage.process_pdu(image, rdp::pdu::Action::x224,
                                std::span<const std::uint8_t>(data + at, len));
        at += len;
    }
    return 0;
}
