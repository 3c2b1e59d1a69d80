#pragma once
// The connection settings the caller hands to the connector: what the client announces in the
// connection sequence (client core data, client info, capability sets) and which security
// protocols it offers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "wire/secret.hpp"
#include "rdp/codecs/capabilities.hpp"
#include "rdp/pdu/client_info.hpp"
#include "rdp/pdu/x224.hpp"

namespace rdp {

struct DesktopSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const DesktopSize&, const DesktopSize&) = default;
};

// The user-name-and-password credential (the only form the client offers).
struct Credentials {
    Credentials() = default;
    Credentials(std::string username, wire::SecretText password)
        : username(std::move(username)), password(std::move(password)) {}
    // A copy holds its own secret copy of the password (settings are copied only in tests).
    Credentials(const Credentials& o) : Credentials(o.username, o.password.clone()) {}
    Credentials& operator=(const Credentials& o) {
        if (this != &o) *this = Credentials(o);
        return *this;
    }
    Credentials(Credentials&&) noexcept = default;
    Credentials& operator=(Credentials&&) noexcept = default;

    std::string username;
    wire::SecretText password;
    friend bool operator==(const Credentials&, const Credentials&) = default;
};

enum class KeyboardType : std::uint32_t {
    ibm_pc_xt = 1,
    olivetti = 2,
    ibm_pc_at = 3,
    ibm_enhanced = 4,
    nokia_1050 = 5,
    nokia_9140 = 6,
    japanese = 7,
};

// Colour depth and codecs of the bitmap updates the client accepts. Without bitmap settings
// the connector uses the defaults below.
struct BitmapSettings {
    std::uint16_t color_depth = codecs::PREFERRED_COLOR_DEPTH;
    // Allows the lossy forms of planar compression (colour loss, chroma subsampling).
    bool lossy_compression = false;
    // Advertises RemoteFX in the bitmap codecs capability.
    bool remotefx = true;
    friend bool operator==(const BitmapSettings&, const BitmapSettings&) = default;
};

// A store of the licences the licensing phase issues. The connector keeps none: it never
// presents a stored licence and never hands one to a store.
class LicenseCache {
public:
    virtual ~LicenseCache() = default;
};

using TimeZone = pdu::TimeZoneInfo;

struct ConnectorSettings {
    DesktopSize desktop_size;
    std::uint32_t desktop_scale_factor = 0;
    bool enable_tls = true;
    bool enable_credssp = false;
    Credentials credentials;
    std::optional<std::string> domain;
    std::uint32_t client_build = 0;
    std::string client_name;
    KeyboardType keyboard_type = KeyboardType::ibm_enhanced;
    std::uint32_t keyboard_subtype = 0;
    std::uint32_t keyboard_functional_keys_count = 12;
    std::uint32_t keyboard_layout = 0x409;
    std::string ime_file_name;
    std::optional<BitmapSettings> bitmap;
    std::string dig_product_id;
    std::string client_dir;
    std::uint16_t platform = 0;  // operating-system type, 0 unspecified
    std::optional<std::array<std::uint32_t, 4>> hardware_id;
    std::optional<pdu::NegotiationRequestData> request_data;
    bool autologon = true;
    bool enable_audio_playback = false;
    std::uint32_t performance_flags = 0;
    std::shared_ptr<LicenseCache> license_cache;  // null: absent
    TimeZone time_zone;
    bool enable_server_pointer = true;
    bool pointer_software_rendering = false;
};

// The local end of the TCP connection, announced in the client info.
struct ClientAddress {
    std::string ip;  // text form, IPv6 without brackets
    std::uint16_t port = 0;
    bool ipv6 = false;
};

}  // namespace rdp
