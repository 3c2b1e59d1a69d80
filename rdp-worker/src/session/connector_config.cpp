#include "session/connector_config.hpp"

namespace worker {

rdp::ConnectorSettings build_connector_config(const std::string& username,
                                              const wire::SecretText& password,
                                              const std::optional<std::string>& domain,
                                              std::uint16_t width, std::uint16_t height,
                                              bool enable_credssp) {
    rdp::ConnectorSettings s;
    s.desktop_size = {width, height};
    s.desktop_scale_factor = 0;
    s.enable_tls = true;
    s.enable_credssp = enable_credssp;
    s.credentials = rdp::Credentials{username, password.clone()};
    s.domain = domain;
    s.client_build = 0;
    s.client_name = CLIENT_NAME;
    s.keyboard_type = rdp::KeyboardType::ibm_enhanced;
    s.keyboard_subtype = 0;
    s.keyboard_functional_keys_count = 12;
    s.keyboard_layout = 0x409;
    s.ime_file_name.clear();
    // No bitmap settings: the stack asks for 32 bits per pixel with its own defaults.
    s.bitmap.reset();
    s.dig_product_id.clear();
    s.client_dir.clear();
    s.platform = 0;
    s.hardware_id.reset();
    s.request_data.reset();
    s.autologon = true;
    s.enable_audio_playback = false;
    s.performance_flags = 0xF;
    s.license_cache.reset();
    s.time_zone = rdp::TimeZone{};
    s.enable_server_pointer = true;
    s.pointer_software_rendering = false;
    return s;
}

}  // namespace worker
