#include "rdp/pdu/capabilities.hpp"

#include <algorithm>

#include "errors/testing/matchers.hpp"
#include "test_util.hpp"

using errors::testing::Failed;
using errors::testing::Succeeded;

using namespace rdp::pdu;

TEST(Capabilities, ClientSetsHaveTheirFixedSizes) {
    ClientCapabilityOptions o;
    o.remotefx_codec_id = 3;
    const std::pair<std::uint16_t, std::size_t> sizes[] = {
        {capset::GENERAL, 20},
        {capset::BITMAP, 24},
        {capset::ORDER, 84},
        {capset::POINTER, 6},
        {capset::INPUT, 84},
        {capset::VIRTUALCHANNEL, 8},
        {capset::MULTIFRAGMENTUPDATE, 4},
        {capset::LARGE_POINTER, 2},
        {capset::SURFACE_COMMANDS, 8},
        {capset::BITMAP_CODECS, 1 + 16 + 1 + 2 + 49},
    };
    auto sets = client_capabilities(o);
    for (auto [type, size] : sizes) {
        auto it = std::find_if(sets.begin(), sets.end(), [&](auto& s) { return s.type == type; });
        ASSERT_NE(it, sets.end()) << type;
        EXPECT_EQ(it->data.size(), size) << type;
    }
    o.remotefx_codec_id.reset();
    for (const auto& s : client_capabilities(o)) {
        if (s.type == capset::BITMAP_CODECS) {
            EXPECT_EQ(s.data, std::vector<std::uint8_t>{0});
        }
    }
}

TEST(Capabilities, DemandActiveRoundTripAndTruncation) {
    DemandActive d;
    d.share_id = 0x103EA;
    d.source_descriptor = {'R', 'D', 'P', 0};
    ClientCapabilityOptions o;
    o.desktop_width = 800;
    o.desktop_height = 600;
    d.capabilities = client_capabilities(o);
    d.session_id = 7;
    auto bytes = encode_demand_active(d);
    auto back = decode_demand_active(bytes);
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(back->share_id, d.share_id);
    EXPECT_EQ(back->capabilities, d.capabilities);
    EXPECT_EQ(back->session_id, 7u);
    auto seen = read_server_capabilities(back->capabilities);
    ASSERT_THAT(seen, Succeeded());
    EXPECT_EQ(seen->desktop_width, 800);
    EXPECT_EQ(seen->desktop_height, 600);
    // Everything but the trailing session id is required.
    rdp::test::expect_every_prefix_fails(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 4),
                                         decode_demand_active);
}

TEST(Capabilities, MalformedSets) {
    using rdp::test::hex;
    const char* cases[] = {
        // share id, source length 4, combined 8: one set claiming 2 bytes (shorter than header)
        "01 00 00 00 04 00 08 00 52 44 50 00 01 00 00 00 02 00 02 00",
        // two sets announced, one present
        "01 00 00 00 04 00 0c 00 52 44 50 00 02 00 00 00 0e 00 08 00 00 00 00 00",
        // a set whose length overruns the combined length
        "01 00 00 00 04 00 0c 00 52 44 50 00 01 00 00 00 0e 00 40 00 00 00 00 00",
        // combined length overruns the PDU
        "01 00 00 00 04 00 ff 00 52 44 50 00 01 00 00 00",
    };
    for (const char* c : cases) EXPECT_THAT(decode_demand_active(hex(c)), Failed()) << c;
    // A bitmap set too short for the desktop size.
    std::vector<CapabilitySet> sets{{capset::BITMAP, {32, 0, 1, 0}}};
    EXPECT_THAT(read_server_capabilities(sets), Failed());
    std::vector<CapabilitySet> codecs{{capset::BITMAP_CODECS, {1, 0, 0}}};
    EXPECT_THAT(read_server_capabilities(codecs), Failed());
}
