#pragma once
// The capability exchange: the server's demand active PDU, the client's confirm active PDU and
// the capability sets the client announces.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rdp/codecs/capabilities.hpp"
#include "rdp/stack_error.hpp"

namespace rdp::pdu {

namespace capset {
inline constexpr std::uint16_t GENERAL = 0x0001;
inline constexpr std::uint16_t BITMAP = 0x0002;
inline constexpr std::uint16_t ORDER = 0x0003;
inline constexpr std::uint16_t BITMAPCACHE = 0x0004;
inline constexpr std::uint16_t CONTROL = 0x0005;
inline constexpr std::uint16_t ACTIVATION = 0x0007;
inline constexpr std::uint16_t POINTER = 0x0008;
inline constexpr std::uint16_t SHARE = 0x0009;
inline constexpr std::uint16_t COLORCACHE = 0x000A;
inline constexpr std::uint16_t SOUND = 0x000C;
inline constexpr std::uint16_t INPUT = 0x000D;
inline constexpr std::uint16_t FONT = 0x000E;
inline constexpr std::uint16_t BRUSH = 0x000F;
inline constexpr std::uint16_t GLYPHCACHE = 0x0010;
inline constexpr std::uint16_t OFFSCREENCACHE = 0x0011;
inline constexpr std::uint16_t BITMAPCACHE_REV2 = 0x0013;
inline constexpr std::uint16_t VIRTUALCHANNEL = 0x0014;
inline constexpr std::uint16_t MULTIFRAGMENTUPDATE = 0x001A;
inline constexpr std::uint16_t LARGE_POINTER = 0x001B;
inline constexpr std::uint16_t SURFACE_COMMANDS = 0x001C;
inline constexpr std::uint16_t BITMAP_CODECS = 0x001D;
}  // namespace capset

inline constexpr std::uint16_t INPUT_FLAG_SCANCODES = 0x0001;
inline constexpr std::uint16_t INPUT_FLAG_MOUSEX = 0x0004;
inline constexpr std::uint16_t INPUT_FLAG_FASTPATH_INPUT = 0x0008;
inline constexpr std::uint16_t INPUT_FLAG_UNICODE = 0x0010;
inline constexpr std::uint16_t INPUT_FLAG_FASTPATH_INPUT2 = 0x0020;
inline constexpr std::uint16_t TS_INPUT_FLAG_MOUSE_HWHEEL = 0x0100;
inline constexpr std::uint16_t LARGE_POINTER_FLAG_96x96 = 0x0001;
inline constexpr std::uint16_t LARGE_POINTER_FLAG_384x384 = 0x0002;
inline constexpr std::uint32_t SURFCMDS_SET_SURFACE_BITS = 0x00000002;
inline constexpr std::uint32_t SURFCMDS_STREAM_SURFACE_BITS = 0x00000040;
// The drawing flags and the RemoteFX codec are what the session stage decodes; one
// definition of them lives with the codecs.
using codecs::DRAW_ALLOW_COLOR_SUBSAMPLING;
using codecs::DRAW_ALLOW_DYNAMIC_COLOR_FIDELITY;
using codecs::DRAW_ALLOW_SKIP_ALPHA;
inline constexpr const auto& CODEC_GUID_REMOTEFX = codecs::REMOTEFX_GUID;

// One capability set: its type and its body (after the 4-byte header).
struct CapabilitySet {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

struct DemandActive {
    std::uint32_t share_id = 0;
    std::vector<std::uint8_t> source_descriptor;
    std::vector<CapabilitySet> capabilities;
    std::uint32_t session_id = 0;
};

struct ConfirmActive {
    std::uint32_t share_id = 0;
    std::uint16_t originator_id = 0x03EA;
    std::vector<std::uint8_t> source_descriptor;
    std::vector<CapabilitySet> capabilities;
};

// Bodies after the share control header.
std::vector<std::uint8_t> encode_demand_active(const DemandActive& d);
// Fails with a decode error when a length overruns, a capability set's length is shorter
// than its header, or fewer sets follow than announced.
StackResult<DemandActive> decode_demand_active(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encode_confirm_active(const ConfirmActive& c);
StackResult<ConfirmActive> decode_confirm_active(std::span<const std::uint8_t> body);

// What the client announces.
struct ClientCapabilityOptions {
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    std::uint16_t color_depth = codecs::PREFERRED_COLOR_DEPTH;
    std::uint32_t keyboard_layout = 0;
    std::uint32_t keyboard_type = 0;
    std::uint32_t keyboard_subtype = 0;
    std::uint32_t keyboard_function_keys = 0;
    bool lossy_bitmap_compression = false;
    std::optional<std::uint8_t> remotefx_codec_id;  // advertised when set
    std::uint32_t multifragment_max_request_size = 0;
    bool server_pointer = true;
    std::uint16_t os_major_type = 0;
};
std::vector<CapabilitySet> client_capabilities(const ClientCapabilityOptions& options);

// What the client reads from the server's sets.
struct ServerCapabilities {
    std::optional<std::uint16_t> desktop_width, desktop_height;
    std::uint16_t input_flags = 0;
    std::uint16_t large_pointer_flags = 0;
    std::optional<std::uint32_t> multifragment_max_request_size;
    bool remotefx_listed = false;
};
// Fails with a decode error when one of the sets read is shorter than its fixed fields.
StackResult<ServerCapabilities> read_server_capabilities(std::span<const CapabilitySet> sets);

}  // namespace rdp::pdu
