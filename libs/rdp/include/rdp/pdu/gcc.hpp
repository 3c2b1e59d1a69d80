#pragma once
// The GCC (T.124) conference create request and response that ride in the MCS connect PDUs,
// and the RDP settings data blocks they carry: client core, security, network and cluster
// data; server core, security and network data.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rdp/stack_error.hpp"

namespace rdp::pdu {

inline constexpr std::uint32_t RDP_VERSION_5_PLUS = 0x00080004;
inline constexpr std::uint16_t RNS_UD_COLOR_8BPP = 0xCA01;
inline constexpr std::uint16_t RNS_UD_SAS_DEL = 0xAA03;
inline constexpr std::uint16_t RNS_UD_24BPP_SUPPORT = 0x0001;
inline constexpr std::uint16_t RNS_UD_16BPP_SUPPORT = 0x0002;
inline constexpr std::uint16_t RNS_UD_15BPP_SUPPORT = 0x0004;
inline constexpr std::uint16_t RNS_UD_32BPP_SUPPORT = 0x0008;
inline constexpr std::uint16_t RNS_UD_CS_SUPPORT_ERRINFO_PDU = 0x0001;
inline constexpr std::uint16_t RNS_UD_CS_WANT_32BPP_SESSION = 0x0002;
inline constexpr std::uint32_t REDIRECTION_SUPPORTED = 0x00000001;
inline constexpr std::uint32_t REDIRECTION_VERSION4 = 0x03;

struct ClientCoreData {
    std::uint32_t version = RDP_VERSION_5_PLUS;
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    std::uint16_t color_depth = RNS_UD_COLOR_8BPP;
    std::uint16_t sas_sequence = RNS_UD_SAS_DEL;
    std::uint32_t keyboard_layout = 0;
    std::uint32_t client_build = 0;
    std::string client_name;  // at most 15 characters are sent
    std::uint32_t keyboard_type = 0;
    std::uint32_t keyboard_subtype = 0;
    std::uint32_t keyboard_function_keys = 0;
    std::string ime_file_name;  // at most 31 characters are sent
    std::uint16_t post_beta2_color_depth = RNS_UD_COLOR_8BPP;
    std::uint16_t client_product_id = 1;
    std::uint32_t serial_number = 0;
    std::uint16_t high_color_depth = 0;
    std::uint16_t supported_color_depths = 0;
    std::uint16_t early_capability_flags = 0;
    std::string dig_product_id;  // at most 31 characters are sent
    std::uint8_t connection_type = 0;
    std::uint32_t server_selected_protocol = 0;
    // Sent (with the physical size and orientation fields, as 0) only when not 0.
    std::uint32_t desktop_scale_factor = 0;
    std::uint32_t device_scale_factor = 0;

    friend bool operator==(const ClientCoreData&, const ClientCoreData&) = default;
};

struct ClientSecurityData {
    std::uint32_t encryption_methods = 0;
    std::uint32_t ext_encryption_methods = 0;
    friend bool operator==(const ClientSecurityData&, const ClientSecurityData&) = default;
};

struct ChannelDef {
    std::array<char, 8> name{};
    std::uint32_t options = 0;
    friend bool operator==(const ChannelDef&, const ChannelDef&) = default;
};
struct ClientNetworkData {
    std::vector<ChannelDef> channels;
    friend bool operator==(const ClientNetworkData&, const ClientNetworkData&) = default;
};

struct ClientClusterData {
    std::uint32_t flags = REDIRECTION_SUPPORTED | (REDIRECTION_VERSION4 << 2);
    std::uint32_t redirected_session_id = 0;
    friend bool operator==(const ClientClusterData&, const ClientClusterData&) = default;
};

struct ClientGccBlocks {
    ClientCoreData core;
    ClientSecurityData security;
    ClientNetworkData network;
    std::optional<ClientClusterData> cluster;
    friend bool operator==(const ClientGccBlocks&, const ClientGccBlocks&) = default;
};

struct ServerCoreData {
    std::uint32_t version = RDP_VERSION_5_PLUS;
    std::optional<std::uint32_t> client_requested_protocols;
    std::optional<std::uint32_t> early_capability_flags;
    friend bool operator==(const ServerCoreData&, const ServerCoreData&) = default;
};
struct ServerSecurityData {
    std::uint32_t encryption_method = 0;
    std::uint32_t encryption_level = 0;
    std::vector<std::uint8_t> server_random;
    std::vector<std::uint8_t> server_certificate;
    friend bool operator==(const ServerSecurityData&, const ServerSecurityData&) = default;
};
struct ServerNetworkData {
    std::uint16_t io_channel_id = 1003;
    std::vector<std::uint16_t> channel_ids;
    friend bool operator==(const ServerNetworkData&, const ServerNetworkData&) = default;
};
struct ServerGccBlocks {
    ServerCoreData core;
    ServerSecurityData security;
    ServerNetworkData network;
    std::optional<std::uint16_t> message_channel_id;
    friend bool operator==(const ServerGccBlocks&, const ServerGccBlocks&) = default;
};

// The GCC conference create request holding the client blocks (the MCS connect initial's user
// data) and the response holding the server blocks (the MCS connect response's user data).
std::vector<std::uint8_t> encode_conference_create_request(const ClientGccBlocks& blocks);
StackResult<ClientGccBlocks> decode_conference_create_request(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> encode_conference_create_response(const ServerGccBlocks& blocks);
// Fails with a decode error when the response is cut short, a block's length overruns, or the
// core, security or network block is missing. Unknown blocks are skipped.
StackResult<ServerGccBlocks> decode_conference_create_response(std::span<const std::uint8_t> data);

}  // namespace rdp::pdu
