#include <string>

#include "errors/testing/matchers.hpp"
#include "rdp/pdu/pointer.hpp"
#include "test_util.hpp"

using errors::testing::Succeeded;

using namespace rdp::pdu;
using rdp::test::hex;

TEST(PointerMasks, RowsOfBothMasksArePaddedToTwoBytes) {
    // Two rows each, stored bottom row first. Every XOR and AND row here is one byte or three
    // bytes long, so each carries a padding byte (0xEE, 0xFF) up to the next even length; a
    // decoder that strides rows by their unpadded size reads those bytes as the top row.
    rdp::codecs::Palette palette{};
    palette[1] = 0x000000FF;  // red, as R, G, B, A in memory
    palette[2] = 0x0000FF00;  // green
    palette[3] = 0x00FF0000;  // blue
    palette[4] = 0x00FFFFFF;  // white
    palette[5] = 0x00808080;  // grey
    const struct {
        std::string name;
        std::uint16_t bpp;
        std::uint16_t width;
        const char* xor_mask;
        const char* and_mask;
        const char* rgba;  // top row first
    } cases[] = {
        {"1 bpp x 8", 1, 8, "f0 ee  0f ee", "00 ff  00 ff",
         "00 00 00 ff  00 00 00 ff  00 00 00 ff  00 00 00 ff"
         "ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff"
         "ff ff ff ff  ff ff ff ff  ff ff ff ff  ff ff ff ff"
         "00 00 00 ff  00 00 00 ff  00 00 00 ff  00 00 00 ff"},
        {"8 bpp x 3", 8, 3, "01 02 03 ee  04 05 00 ee", "00 ff  00 ff",
         "ff ff ff ff  80 80 80 ff  00 00 00 ff"
         "ff 00 00 ff  00 ff 00 ff  00 00 ff ff"},
        // 24 bpp pixels are blue, green, red.
        {"24 bpp x 1", 24, 1, "00 00 ff ee  ff 00 00 ee", "00 ff  00 ff",
         "00 00 ff ff"
         "ff 00 00 ff"},
    };
    for (const auto& c : cases) {
        const auto xor_mask = hex(c.xor_mask), and_mask = hex(c.and_mask);
        // xorBpp, cacheIndex, hot spot x and y, width, height, lengthAndMask, lengthXorMask.
        const std::uint16_t fields[] = {c.bpp,
                                        0,
                                        0,
                                        0,
                                        c.width,
                                        2,
                                        static_cast<std::uint16_t>(and_mask.size()),
                                        static_cast<std::uint16_t>(xor_mask.size())};
        std::vector<std::uint8_t> pdu;
        for (std::uint16_t f : fields)
            pdu.insert(pdu.end(), {std::uint8_t(f), std::uint8_t(f >> 8)});
        pdu.insert(pdu.end(), xor_mask.begin(), xor_mask.end());
        pdu.insert(pdu.end(), and_mask.begin(), and_mask.end());
        auto p = decode_pointer_attribute(pdu, PointerForm::fresh, palette);
        ASSERT_THAT(p, Succeeded()) << c.name;
        EXPECT_EQ(p->bitmap.width, c.width) << c.name;
        EXPECT_EQ(p->bitmap.height, 2) << c.name;
        EXPECT_EQ(p->bitmap.rgba, hex(c.rgba)) << c.name;
    }
}
