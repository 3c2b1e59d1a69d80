#pragma once
// What the connection sequence hands to the active session: the channels, the share and the
// capabilities the server confirmed. The session stage is created from it.

#include <cstdint>

namespace rdp {

struct ConnectionResult {
    std::uint16_t io_channel_id = 1003;
    std::uint16_t user_channel_id = 0;
    std::uint32_t share_id = 0;
    // The desktop size the server announced last (the image keeps the size the host asked for).
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    // The server's input capability allows fast-path input.
    bool fastpath_input = true;
    // The server accepted large pointers (up to 384 x 384).
    bool large_pointer = false;
    // The codec id under which the client advertised RemoteFX (the server's surface commands
    // name it); 0 when RemoteFX was not advertised.
    std::uint8_t remotefx_codec_id = 0;
    // Largest reassembled fast-path update the server may send.
    std::uint32_t max_multifragment_size = 0;
    // The security protocol the server selected in the negotiation.
    std::uint32_t selected_protocol = 0;
    // The server accepts horizontal wheel events.
    bool horizontal_wheel = false;
};

}  // namespace rdp
