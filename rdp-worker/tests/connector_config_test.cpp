#include "session/connector_config.hpp"

#include <gtest/gtest.h>

TEST(ConnectorConfig, EveryFixedValue) {
    auto s = worker::build_connector_config("alice", "pw", std::string("CORP"), 1920, 1080, true);
    EXPECT_EQ(s.desktop_size, (rdp::DesktopSize{1920, 1080}));
    EXPECT_EQ(s.desktop_scale_factor, 0u);
    EXPECT_TRUE(s.enable_tls);
    EXPECT_TRUE(s.enable_credssp);
    EXPECT_EQ(s.credentials, (rdp::Credentials{"alice", "pw"}));
    EXPECT_EQ(s.domain, std::optional<std::string>("CORP"));
    EXPECT_EQ(s.client_build, 0u);
    EXPECT_EQ(s.client_name, "Torvanel");
    EXPECT_EQ(s.keyboard_type, rdp::KeyboardType::ibm_enhanced);
    EXPECT_EQ(static_cast<std::uint32_t>(s.keyboard_type), 4u);
    EXPECT_EQ(s.keyboard_subtype, 0u);
    EXPECT_EQ(s.keyboard_functional_keys_count, 12u);
    EXPECT_EQ(s.keyboard_layout, 0x409u);
    EXPECT_EQ(s.ime_file_name, "");
    EXPECT_FALSE(s.bitmap.has_value());
    EXPECT_EQ(s.dig_product_id, "");
    EXPECT_EQ(s.client_dir, "");
    EXPECT_EQ(s.platform, 0);
    EXPECT_FALSE(s.hardware_id.has_value());
    EXPECT_FALSE(s.request_data.has_value());
    EXPECT_TRUE(s.autologon);
    EXPECT_FALSE(s.enable_audio_playback);
    EXPECT_EQ(s.performance_flags, 0xFu);
    EXPECT_EQ(s.license_cache, nullptr);
    EXPECT_EQ(s.time_zone, rdp::TimeZone{});
    EXPECT_FALSE(s.time_zone.standard_date.has_value());
    EXPECT_FALSE(s.time_zone.daylight_date.has_value());
    EXPECT_TRUE(s.enable_server_pointer);
    EXPECT_FALSE(s.pointer_software_rendering);
}

TEST(ConnectorConfig, ValuesPassThroughUnchecked) {
    struct Case {
        std::optional<std::string> domain;
        bool credssp;
        std::uint16_t w, h;
    };
    const Case cases[] = {
        {std::nullopt, false, 0, 0},
        {std::string(""), true, 1, 65535},
    };
    for (const auto& c : cases) {
        auto s = worker::build_connector_config("", "", c.domain, c.w, c.h, c.credssp);
        EXPECT_EQ(s.domain, c.domain);
        EXPECT_TRUE(s.enable_tls);
        EXPECT_EQ(s.enable_credssp, c.credssp);
        EXPECT_EQ(s.desktop_size, (rdp::DesktopSize{c.w, c.h}));
        EXPECT_EQ(s.credentials, (rdp::Credentials{"", ""}));
    }
}
