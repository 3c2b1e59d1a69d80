// A RemoteFX frame made by FreeRDP's encoder, sent as a stream surface bits command split
// over fast-path fragments, as a server sends a large frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "errors/testing/matchers.hpp"
#include "freerdp_oracle.hpp"
#include "rdp/session/session_stage.hpp"
#include "server_pdus.hpp"

using errors::testing::Succeeded;

namespace {

using namespace testpdu;

TEST(RemoteFxSurface, FragmentedFrameIsDrawnWithinTolerance) {
    const std::uint16_t w = 300, h = 200;
    oracle::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.rgba[(y * w + x) * 4];
            p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = std::uint8_t((x + y) / 2),
            p[3] = 255;
        }
    oracle::RfxEncoder enc(w, h, true);
    Bytes msg = enc.encode(img, {{0, 0, w, h}});
    Bytes cmd = cat({u16s({0x0006, 10, 20, std::uint16_t(10 + w), std::uint16_t(20 + h)}),
                     Bytes{32, 0, 0, 3}, u16s({w, h})});
    rdp::pdu::Writer(cmd).u32le(std::uint32_t(msg.size())).bytes(msg);

    rdp::ConnectionResult c;
    c.remotefx_codec_id = 3;
    rdp::SessionStage stage(c);
    rdp::DesktopImage image(320, 240);
    const std::size_t piece = cmd.size() / 3 + 1;  // three fragments: first, next, last
    std::vector<rdp::SessionOutput> last;
    for (std::size_t at = 0; at < cmd.size(); at += piece) {
        const std::size_t n = std::min(piece, cmd.size() - at);
        std::uint8_t frag = at == 0 ? 2 : (at + n == cmd.size() ? 1 : 3);
        Bytes part(cmd.begin() + at, cmd.begin() + at + n);
        auto r = stage.process_pdu(image, rdp::pdu::Action::fastpath,
                                   fastpath({{0x4, part, frag}}));
        ASSERT_THAT(r, Succeeded());
        last = *r;
    }
    ASSERT_EQ(last.size(), 1u);
    const auto& changed = std::get<rdp::ImageChanged>(last[0]);
    EXPECT_EQ(changed.rect, (rdp::codecs::Rect{10, 20, 310, 220}));
    long long sum = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int ch = 0; ch < 3; ++ch)
                sum += std::abs(int(image.pixels()[((y + 20) * 320 + x + 10) * 4 + ch]) -
                                int(img.rgba[(y * w + x) * 4 + ch]));
    EXPECT_LE(double(sum) / (w * h * 3), 2.0);
    EXPECT_EQ(image.pixels()[0], 0);  // outside the surface: untouched
}

}  // namespace
