// Slow-path and fast-path pointer updates, from bytes laid out by hand after the document's
// structures (TS_POINTER_PDU and its attributes, the fast-path pointer updates).
#include <string>
#include <vector>

#include "errors/testing/matchers.hpp"
#include "rdp/pdu/fastpath.hpp"
#include "rdp/pdu/pointer.hpp"
#include "test_util.hpp"

using namespace rdp::pdu;
using errors::testing::FailedWith;
using errors::testing::SucceededWith;
using rdp::test::hex;

namespace {

// TS_COLORPOINTERATTRIBUTE of a 1 x 1, 24 bpp blue pointer in cache slot 5, hot spot (0, 1):
// cacheIndex, hotSpot, width, height, lengthAndMask, lengthXorMask, XOR mask (one row, padded
// to an even length), AND mask.
constexpr const char* COLOR_ATTR =
    "05 00  00 00 01 00  01 00 01 00  02 00 04 00  ff 00 00 00  00 00";
// TS_LARGEPOINTERATTRIBUTE of the same: xorBpp, cacheIndex, hotSpot, width, height, and the
// mask lengths in 32 bits.
constexpr const char* LARGE_ATTR =
    "18 00  05 00  00 00 01 00  01 00 01 00  02 00 00 00  04 00 00 00  ff 00 00 00  00 00";

PointerUpdate blue_pointer() {
    return PointerAttribute{5, PointerBitmap{1, 1, 0, 1, hex("00 00 ff ff")}};
}

struct Case {
    const char* name;
    std::string bytes;
    PointerUpdate want;
};

}  // namespace

TEST(Pointer, SlowPathMessages) {
    const std::string color = COLOR_ATTR;
    const Case cases[] = {
        {"system hidden", "01 00 00 00  00 00 00 00", PointerHidden{}},
        {"system default", "01 00 00 00  00 7f 00 00", PointerDefault{}},
        {"other system pointer", "01 00 00 00  01 00 00 00", PointerUpdate{}},
        {"position", "03 00 00 00  07 00 09 01", PointerPosition{7, 0x109}},
        {"cached", "07 00 00 00  04 00", PointerCached{4}},
        {"colour", "06 00 00 00 " + color, blue_pointer()},
        {"new", "08 00 00 00  18 00 " + color, blue_pointer()},
        {"large", std::string("09 00 00 00 ") + LARGE_ATTR, blue_pointer()},
        {"unknown message type", "02 00 00 00", PointerUpdate{}},
    };
    const rdp::codecs::Palette palette{};
    for (const auto& c : cases) {
        const auto body = hex(c.bytes);
        EXPECT_THAT(decode_pointer_pdu(body, palette), SucceededWith(c.want)) << c.name;
        rdp::test::expect_every_prefix_fails(body, [&](std::span<const std::uint8_t> cut) {
            return decode_pointer_pdu(cut, palette);
        });
    }
    EXPECT_THAT(decode_pointer_pdu(hex("03 00 00 00 07 00"), palette),
                FailedWith("[pointer update] decode error: not enough bytes"));
}

TEST(Pointer, FastPathUpdates) {
    namespace fu = fastpath_update;
    const struct {
        const char* name;
        std::uint8_t code;
        std::string bytes;
        PointerUpdate want;
        const char* truncated;  // the failure of a cut-short update, or none
    } cases[] = {
        {"hidden", fu::PTR_NULL, "", PointerHidden{}, nullptr},
        {"default", fu::PTR_DEFAULT, "", PointerDefault{}, nullptr},
        {"position", fu::PTR_POSITION, "07 00 09 01", PointerPosition{7, 0x109},
         "[pointer position update] decode error: not enough bytes"},
        {"cached", fu::CACHED, "04 00", PointerCached{4},
         "[cached pointer update] decode error: not enough bytes"},
        {"colour", fu::COLOR, COLOR_ATTR, blue_pointer(),
         "[pointer update] decode error: not enough bytes"},
        {"new", fu::POINTER, std::string("18 00 ") + COLOR_ATTR, blue_pointer(),
         "[pointer update] decode error: not enough bytes"},
        {"large", fu::LARGE_POINTER, LARGE_ATTR, blue_pointer(),
         "[pointer update] decode error: not enough bytes"},
        {"not a pointer update", fu::BITMAP, "", PointerUpdate{}, nullptr},
    };
    const rdp::codecs::Palette palette{};
    for (const auto& c : cases) {
        const auto data = hex(c.bytes);
        EXPECT_THAT(decode_fastpath_pointer(c.code, data, palette), SucceededWith(c.want))
            << c.name;
        if (!c.truncated) continue;
        for (std::size_t n = 0; n < data.size(); ++n) {
            EXPECT_THAT(decode_fastpath_pointer(c.code, std::span(data).first(n), palette),
                        FailedWith(c.truncated))
                << c.name << " cut at " << n;
        }
    }
}
