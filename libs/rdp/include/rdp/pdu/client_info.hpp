#pragma once
// The client info PDU: logon credentials, the client's address, directory, time zone and
// performance flags, sent once over the secured connection.

#include "wire/secret.hpp"
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rdp/stack_error.hpp"

namespace rdp::pdu {

inline constexpr std::uint32_t INFO_MOUSE = 0x00000001;
inline constexpr std::uint32_t INFO_DISABLECTRLALTDEL = 0x00000002;
inline constexpr std::uint32_t INFO_AUTOLOGON = 0x00000008;
inline constexpr std::uint32_t INFO_UNICODE = 0x00000010;
inline constexpr std::uint32_t INFO_MAXIMIZESHELL = 0x00000020;
inline constexpr std::uint32_t INFO_LOGONNOTIFY = 0x00000040;
inline constexpr std::uint32_t INFO_ENABLEWINDOWSKEY = 0x00000100;
inline constexpr std::uint32_t INFO_MOUSE_HAS_WHEEL = 0x00020000;
inline constexpr std::uint32_t INFO_NOAUDIOPLAYBACK = 0x00080000;

inline constexpr std::uint16_t ADDRESS_FAMILY_INET = 0x0002;
inline constexpr std::uint16_t ADDRESS_FAMILY_INET6 = 0x0017;

inline constexpr std::uint16_t SEC_INFO_PKT = 0x0040;
inline constexpr std::uint16_t SEC_LICENSE_PKT = 0x0080;

struct SystemTime {
    std::uint16_t year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0,
                  milliseconds = 0;
    friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

struct TimeZoneInfo {
    std::int32_t bias = 0;
    std::string standard_name;
    std::optional<SystemTime> standard_date;  // absent: sent as zeros
    std::int32_t standard_bias = 0;
    std::string daylight_name;
    std::optional<SystemTime> daylight_date;
    std::int32_t daylight_bias = 0;
    friend bool operator==(const TimeZoneInfo&, const TimeZoneInfo&) = default;
};

struct ClientInfo {
    std::uint32_t code_page = 0;
    std::uint32_t flags = 0;
    std::string domain, user_name;
    wire::SecretText password;
    std::string alternate_shell, working_dir;
    std::uint16_t address_family = ADDRESS_FAMILY_INET;
    std::string client_address;
    std::string client_dir;
    TimeZoneInfo time_zone;
    std::uint32_t session_id = 0;
    std::uint32_t performance_flags = 0;
    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// The info packet itself (after the security header). It holds the password, so it comes in
// secret bytes, and no buffer on the way is freed without being zeroed.
wire::SecretBytes encode_client_info(const ClientInfo& info);
StackResult<ClientInfo> decode_client_info(std::span<const std::uint8_t> data);

// Basic security header (flags, flagsHi 0) and `body`, as the payload of a send data request.
std::vector<std::uint8_t> with_security_header(std::uint16_t flags,
                                               std::span<const std::uint8_t> body);
// The body behind a basic security header; fails when `required_flag` is not set.
StackResult<std::span<const std::uint8_t>> strip_security_header(
    std::span<const std::uint8_t> payload, std::uint16_t required_flag, std::string_view pdu);

}  // namespace rdp::pdu
