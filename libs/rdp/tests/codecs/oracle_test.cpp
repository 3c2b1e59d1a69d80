// The decoders against bitstreams made by FreeRDP's encoders: lossless codecs must give the
// encoded image back pixel for pixel, RemoteFX within its quantization error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>

#include "errors/testing/matchers.hpp"
#include "freerdp_oracle.hpp"
#include "rdp/codecs/bitmap.hpp"
#include "rdp/codecs/remotefx.hpp"

using errors::testing::Succeeded;

namespace {

using rdp::DesktopImage;
using namespace rdp::codecs;

// A desktop-like picture: flat areas, gradients, text-like strokes, dithering and noise, so
// that the encoders use most of their orders.
// FreeRDP's interleaved encoder writes the two pixels of a dithered run in the wrong order (its
// own decoder then gives a different image back), so its tests go without dithering; the
// dithered orders have vectors of their own.
oracle::Image sample_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed,
                           bool dither = true) {
    oracle::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    std::mt19937 rng(seed);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.rgba[(std::size_t(y) * w + x) * 4];
            std::uint32_t band = (y * 8 / (h ? h : 1));
            std::uint8_t r = 0, g = 0, b = 0;
            switch (band) {
                case 0: r = 30, g = 60, b = 200; break;  // flat
                case 1:
                    r = std::uint8_t(x * 4), g = std::uint8_t(y * 2), b = 90;
                    break;  // gradient
                case 2:     // dither
                    r = g = b = (dither && ((x + y) & 1)) ? 255 : 0;
                    break;
                case 3: r = g = b = ((x / 3 + y / 5) % 4 == 0) ? 0 : 240; break;  // strokes
                case 4:
                    r = std::uint8_t(rng()), g = std::uint8_t(rng()), b = std::uint8_t(rng());
                    break;
                case 5: r = 250, g = (x % 16 < 8) ? 250 : 10, b = 10; break;
                case 6: r = std::uint8_t(x), g = std::uint8_t(x), b = std::uint8_t(x); break;
                default: r = (rng() % 8 == 0) ? 255 : 128, g = 128, b = 128; break;
            }
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    }
    return img;
}

// Rounds each channel to what `bpp` can carry, expanded back as the decoder expands it.
void quantize(oracle::Image& img, std::uint32_t bpp) {
    auto q = [](std::uint8_t v, int bits) {
        unsigned t = v >> (8 - bits);
        return std::uint8_t((t << (8 - bits)) | (t >> (2 * bits - 8)));
    };
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        if (bpp == 16) {
            img.rgba[i] = q(img.rgba[i], 5), img.rgba[i + 1] = q(img.rgba[i + 1], 6),
            img.rgba[i + 2] = q(img.rgba[i + 2], 5);
        } else if (bpp == 15) {
            img.rgba[i] = q(img.rgba[i], 5), img.rgba[i + 1] = q(img.rgba[i + 1], 5),
            img.rgba[i + 2] = q(img.rgba[i + 2], 5);
        }
    }
}

std::vector<std::uint8_t> pixels_of(const DesktopImage& d) {
    return {d.pixels().begin(), d.pixels().end()};
}

// Empty when equal, else where the first pixel differs and how.
std::string first_difference(const std::vector<std::uint8_t>& got,
                             const std::vector<std::uint8_t>& want, std::uint32_t width) {
    if (got.size() != want.size()) return "sizes differ";
    for (std::size_t i = 0; i < got.size(); i += 4) {
        if (std::memcmp(&got[i], &want[i], 4) != 0) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "pixel (%zu, %zu): got %02x%02x%02x%02x want %02x%02x%02x%02x",
                          (i / 4) % width, (i / 4) / width, got[i], got[i + 1], got[i + 2],
                          got[i + 3], want[i], want[i + 1], want[i + 2], want[i + 3]);
            return buf;
        }
    }
    return {};
}

class InterleavedOracle : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(InterleavedOracle, GivesTheEncodedImageBack) {
    const std::uint32_t bpp = GetParam();
    for (auto [w, h] : {std::pair{64u, 64u}, {32u, 17u}, {4u, 1u}, {64u, 9u}}) {
        oracle::Image img = sample_image(w, h, w * 7 + h, false);
        quantize(img, bpp);
        auto data = oracle::interleaved_encode(img, bpp);
        DesktopImage out{std::uint16_t(w), std::uint16_t(h)};
        InterleavedDecoder dec;
        Palette pal{};
        auto r = dec.decode(out, data, std::uint16_t(w), std::uint16_t(h), std::uint8_t(bpp), pal,
                            Placement{0, 0, w, h});
        ASSERT_THAT(r, Succeeded());
        // FreeRDP's 24 bpp encoder does not always encode the image it was given (its own
        // decoder disagrees with the input too): there the reference is FreeRDP's decoder.
        if (bpp == 24) {
            std::vector<std::uint8_t> theirs(std::size_t(w) * h * 4);
            oracle::Decoders ref(w, h);
            ASSERT_TRUE(ref.interleaved(data, w, h, bpp, theirs.data(), w, h));
            for (std::size_t i = 3; i < theirs.size(); i += 4) theirs[i] = 255;
            EXPECT_EQ(first_difference(pixels_of(out), theirs, w), "") << w << "x" << h;
        } else {
            EXPECT_EQ(first_difference(pixels_of(out), img.rgba, w), "")
                << w << "x" << h << " at " << bpp << " bpp";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, InterleavedOracle, ::testing::Values(15u, 16u, 24u));

TEST(InterleavedOracle, EveryTruncationFailsCleanly) {
    oracle::Image img = sample_image(64, 64, 11, false);
    auto data = oracle::interleaved_encode(img, 24);
    InterleavedDecoder dec;
    DesktopImage out(64, 64);
    Palette pal{};
    for (std::size_t n = 0; n < data.size(); ++n) {
        std::vector<std::uint8_t> cut(data.begin(), data.begin() + n);
        EXPECT_FALSE(dec.decode(out, cut, 64, 64, 24, pal, Placement{0, 0, 64, 64})) << n;
    }
}

// FreeRDP's planar encoder leaves out the last lines of its last planes for bitmaps of a few
// pixels, so its streams are taken at sizes where it does not.
class PlanarOracle : public ::testing::TestWithParam<bool> {};

TEST_P(PlanarOracle, GivesTheEncodedImageBack) {
    const bool skip_alpha = GetParam();
    for (auto [w, h] : {std::pair{64u, 64u}, {33u, 7u}, {8u, 8u}, {200u, 50u}}) {
        oracle::Image img = sample_image(w, h, w + h);
        if (!skip_alpha)
            for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = std::uint8_t(i * 7);
        auto data = oracle::planar_encode(img, skip_alpha);
        DesktopImage out{std::uint16_t(w), std::uint16_t(h)};
        PlanarDecoder dec;
        auto r = dec.decode(out, data, std::uint16_t(w), std::uint16_t(h), Placement{0, 0, w, h});
        ASSERT_THAT(r, Succeeded())
            << " " << w << "x" << h << " header " << int(data[0]) << " size " << data.size();
        // The desktop is opaque whatever alpha the bitmap carries.
        std::vector<std::uint8_t> want = img.rgba;
        for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 255;
        EXPECT_EQ(first_difference(pixels_of(out), want, w), "")
            << w << "x" << h << " header " << int(data[0]);

        for (std::size_t n = 0; n < 3 * w * h / 4; n += 1 + w * h / 64) {
            std::vector<std::uint8_t> cut(data.begin(), data.begin() + n);
            EXPECT_FALSE(
                dec.decode(out, cut, std::uint16_t(w), std::uint16_t(h), Placement{0, 0, w, h}))
                << n;
        }
    }
}


INSTANTIATE_TEST_SUITE_P(Alpha, PlanarOracle, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "NoAlpha" : "WithAlpha"; });

// FreeRDP's encoder makes no colour-loss streams, so random ones are built here: raw planes of
// random bytes at every level, with and without subsampling and alpha, sizes odd and even.
// FreeRDP's decoder is the reference for the colours; its alpha is not (ours is opaque).
TEST(PlanarOracle, ColourLossAgreesWithFreeRdp) {
    std::mt19937 rng(17);
    oracle::Decoders ref(40, 20);
    for (int n = 0; n < 400; ++n) {
        const unsigned cll = 1 + rng() % 7;
        const bool cs = rng() % 2, with_alpha = rng() % 2;
        const std::uint32_t w = 1 + rng() % 40, h = 1 + rng() % 20;
        const std::uint32_t cw = cs ? (w + 1) / 2 : w, ch = cs ? (h + 1) / 2 : h;
        std::vector<std::uint8_t> data{
            std::uint8_t(cll | (cs ? 0x08 : 0) | (with_alpha ? 0 : 0x20))};
        const std::size_t planes = (with_alpha ? 2 * w * h : w * h) + 2 * cw * ch;
        for (std::size_t i = 0; i < planes; ++i) data.push_back(std::uint8_t(rng()));
        data.push_back(0);  // the pad byte raw planes end with

        DesktopImage out{std::uint16_t(w), std::uint16_t(h)};
        PlanarDecoder dec;
        auto r = dec.decode(out, data, std::uint16_t(w), std::uint16_t(h), Placement{0, 0, w, h});
        ASSERT_THAT(r, Succeeded());
        std::vector<std::uint8_t> theirs(std::size_t(w) * h * 4);
        ASSERT_TRUE(ref.planar(data, w, h, theirs.data(), w, h))
            << "FreeRDP refused level " << cll << " cs " << cs << " " << w << "x" << h;
        for (std::size_t i = 3; i < theirs.size(); i += 4) theirs[i] = 255;
        EXPECT_EQ(first_difference(pixels_of(out), theirs, w), "")
            << "level " << cll << " cs " << cs << " alpha " << with_alpha << " " << w << "x" << h;
    }
}

struct ErrorStats {
    int max = 0;
    double mean = 0;
};
ErrorStats compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    ErrorStats s;
    long long sum = 0, n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        int d = std::abs(int(a[i]) - int(b[i]));
        s.max = std::max(s.max, d);
        sum += d;
        ++n;
    }
    s.mean = n ? double(sum) / n : 0;
    return s;
}

TEST(RlgrOracle, DecodesWhatFreeRdpEncodes) {
    std::mt19937 rng(1);
    for (bool rlgr3 : {false, true}) {
        for (int density : {0, 2, 10, 50, 100}) {
            std::vector<std::int16_t> c(4096);
            for (auto& v : c) {
                if (int(rng() % 100) < density) {
                    int mag = int(rng() % 3 == 0 ? rng() % 2000 : rng() % 20);
                    v = std::int16_t(rng() % 2 ? mag : -mag);
                }
            }
            auto data = oracle::rlgr_encode(rlgr3, c);
            std::vector<std::int16_t> out(4096, 123);
            rlgr_decode(rlgr3 ? RlgrMode::rlgr3 : RlgrMode::rlgr1, data, out);
            // When the data ends in zeros, FreeRDP's encoder codes the last one as a value after
            // the run, which reads back as 1: the last coefficient is left out of the check.
            std::size_t first = 0;
            while (first + 1 < c.size() && c[first] == out[first]) ++first;
            if (first + 1 == c.size()) ++first;
            std::string ctx;
            for (std::size_t j = first >= 6 ? first - 6 : 0; j < std::min(c.size(), first + 3); ++j)
                ctx += std::to_string(j) + ":" + std::to_string(c[j]) + "/" +
                       std::to_string(out[j]) + " ";
            EXPECT_EQ(first, c.size())
                << (rlgr3 ? "RLGR3" : "RLGR1") << " density " << density << " " << ctx;
        }
    }
}

class RemoteFxOracle : public ::testing::TestWithParam<bool> {};

TEST_P(RemoteFxOracle, StaysWithinQuantizationError) {
    const std::uint32_t w = 200, h = 130;
    oracle::Image img = sample_image(w, h, 5);
    // Noise is what the lossy codec handles worst; keep it out of the error bound.
    for (std::uint32_t y = 4 * h / 8; y < 5 * h / 8; ++y)
        for (std::uint32_t x = 0; x < w; ++x) std::memset(&img.rgba[(y * w + x) * 4], 100, 3);
    oracle::RfxEncoder enc(w, h, GetParam());
    auto msg = enc.encode(img, {{0, 0, std::uint16_t(w), std::uint16_t(h)}});
    DesktopImage out(w, h);
    RemoteFxDecoder dec;
    auto r = dec.decode(out, msg, 0, 0);
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(*r, (Rect{0, 0, std::uint16_t(w), std::uint16_t(h)}));
    ErrorStats e = compare(pixels_of(out), img.rgba);
    EXPECT_LE(e.mean, 3.0);
    EXPECT_LE(e.max, 64);
    for (std::size_t i = 3; i < img.rgba.size(); i += 4) ASSERT_EQ(out.pixels()[i], 255);

    // A second message (no header blocks) of a smaller region only redraws that region.
    oracle::Image flat{w, h, std::vector<std::uint8_t>(w * h * 4, 0)};
    for (std::size_t i = 0; i < flat.rgba.size(); i += 4)
        flat.rgba[i] = 200, flat.rgba[i + 1] = 100, flat.rgba[i + 2] = 50, flat.rgba[i + 3] = 255;
    auto msg2 = enc.encode(flat, {{10, 20, 30, 40}});
    auto before = pixels_of(out);
    auto r2 = dec.decode(out, msg2, 0, 0);
    ASSERT_THAT(r2, Succeeded());
    EXPECT_EQ(*r2, (Rect{10, 20, 40, 60}));
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = out.pixels().data() + (y * w + x) * 4;
            if (x >= 10 && x < 40 && y >= 20 && y < 60) {
                ASSERT_NEAR(p[0], 200, 3);
                ASSERT_NEAR(p[1], 100, 3);
                ASSERT_NEAR(p[2], 50, 3);
            } else {
                ASSERT_EQ(0, std::memcmp(p, before.data() + (y * w + x) * 4, 4));
            }
        }
    }
}

TEST_P(RemoteFxOracle, ClipsToTheImageAndFailsOnTruncation) {
    const std::uint32_t w = 128, h = 128;
    oracle::Image img = sample_image(w, h, 9);
    oracle::RfxEncoder enc(w, h, GetParam());
    auto msg = enc.encode(img, {{0, 0, 128, 128}});
    DesktopImage small(100, 70);
    RemoteFxDecoder dec;
    auto r = dec.decode(small, msg, 40, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Rect{40, 10, 100, 70}));
    for (std::size_t n = 0; n < msg.size(); n += 1 + msg.size() / 200) {
        std::vector<std::uint8_t> cut(msg.begin(), msg.begin() + n);
        RemoteFxDecoder d2;
        auto res = d2.decode(small, cut, 0, 0);
        if (n > 0) {
            EXPECT_FALSE(res) << n;
        }
    }
}

// The message with its region block replaced by one of the given rectangles: FreeRDP's
// encoder merges the rectangles it is given into bands.
std::vector<std::uint8_t> with_region(const std::vector<std::uint8_t>& msg,
                                      const std::vector<oracle::Rect>& rects) {
    std::vector<std::uint8_t> out;
    auto u16 = [&](std::uint32_t v) {
        out.push_back(std::uint8_t(v)), out.push_back(std::uint8_t(v >> 8));
    };
    for (std::size_t at = 0; at + 6 <= msg.size();) {
        const std::uint32_t type = msg[at] | msg[at + 1] << 8;
        const std::uint32_t len = msg[at + 2] | msg[at + 3] << 8 | msg[at + 4] << 16 |
                                  std::uint32_t(msg[at + 5]) << 24;
        if (type != 0xCCC6) {
            out.insert(out.end(), msg.begin() + at, msg.begin() + at + len);
        } else {
            const std::uint32_t n = 6 + 3 + 2 + 8 * std::uint32_t(rects.size()) + 4;
            u16(0xCCC6), u16(n & 0xFFFF), u16(n >> 16);
            out.push_back(1), out.push_back(0), out.push_back(1);  // codec, channel, lrf
            u16(std::uint32_t(rects.size()));
            for (const oracle::Rect& r : rects) u16(r.x), u16(r.y), u16(r.w), u16(r.h);
            u16(0xCAC1), u16(1);
        }
        at += len;
    }
    return out;
}

// Region rectangles are placed in the image once per message: those outside it, copies and
// those inside others cost nothing and do not count towards the bound; what is left draws
// exactly the union of the rectangles.
TEST_P(RemoteFxOracle, RegionRectanglesAreMergedClippedAndBounded) {
    const std::uint32_t w = 256, h = 192;
    oracle::Image flat{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
    for (std::size_t i = 0; i < flat.rgba.size(); i += 4)
        flat.rgba[i] = 200, flat.rgba[i + 1] = 100, flat.rgba[i + 2] = 50;
    using Rects = std::vector<oracle::Rect>;
    struct Case {
        const char* name;
        Rects rects;
        Rect drawn;
    };
    const Rects copies(3000, oracle::Rect{10, 20, 30, 40});
    Rects nested{{0, 0, 100, 90}};
    for (std::uint16_t i = 0; i < 3000; ++i)
        nested.push_back(
            {std::uint16_t(i % 50), std::uint16_t(i % 40), std::uint16_t(1 + i % 50), 50});
    Rects outside{{5, 5, 10, 10}, {60, 50, 80, 5}};
    for (std::uint16_t i = 0; i < 3000; ++i)  // beyond the 160 x 120 image the message lands in
        outside.push_back({std::uint16_t(160 + i % 90), std::uint16_t(i % 190), 1, 1});
    const Case cases[] = {
        {"Copies", copies, {10, 20, 40, 60}},
        {"Nested", nested, {0, 0, 100, 90}},
        {"OutsideTheImage", outside, {5, 5, 140, 55}},
        {"Overlapping", {{0, 0, 70, 70}, {30, 30, 70, 70}, {65, 0, 10, 130}}, {0, 0, 100, 120}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oracle::RfxEncoder enc(w, h, GetParam());
        auto msg = with_region(enc.encode(flat, {{0, 0, std::uint16_t(w), std::uint16_t(h)}}),
                               c.rects);
        DesktopImage out(160, 120);
        RemoteFxDecoder dec;
        auto r = dec.decode(out, msg, 0, 0);
        ASSERT_THAT(r, Succeeded());
        EXPECT_EQ(*r, c.drawn);
        std::vector<bool> inside(160 * 120);
        for (const oracle::Rect& rr : c.rects)
            for (std::uint32_t y = rr.y; y < std::min<std::uint32_t>(rr.y + rr.h, 120); ++y)
                for (std::uint32_t x = rr.x; x < std::min<std::uint32_t>(rr.x + rr.w, 160); ++x)
                    inside[y * 160 + x] = true;
        for (std::uint32_t y = 0; y < 120; ++y) {
            for (std::uint32_t x = 0; x < 160; ++x) {
                const std::uint8_t* p = out.pixels().data() + (y * 160 + x) * 4;
                if (inside[y * 160 + x]) {
                    ASSERT_NEAR(p[0], 200, 3) << x << "," << y;
                    ASSERT_EQ(p[3], 255) << x << "," << y;
                } else {
                    ASSERT_EQ(p[3], 0) << x << "," << y;
                }
            }
        }
    }

    // Distinct rectangles of one pixel, none inside another: the bound, then one more.
    for (std::size_t count : {MAX_REGION_RECTS, MAX_REGION_RECTS + 1}) {
        Rects dots;
        for (std::size_t i = 0; i < count; ++i)
            dots.push_back({std::uint16_t(i % 256), std::uint16_t(i / 256), 1, 1});
        oracle::RfxEncoder enc(w, h, GetParam());
        auto msg = with_region(enc.encode(flat, {{0, 0, 256, 16}}), dots);
        DesktopImage out(w, h);
        RemoteFxDecoder dec;
        auto r = dec.decode(out, msg, 0, 0);
        if (count == MAX_REGION_RECTS) {
            ASSERT_THAT(r, Succeeded());
            EXPECT_EQ(*r, (Rect{0, 0, 256, 16}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_error().one_line(),
                      "[RemoteFX region] decode error: too many rectangles");
        }
    }
}

// The tiles of a frame drawn on the pool give the image one thread gives.
TEST_P(RemoteFxOracle, ThreadsDrawWhatOneThreadDraws) {
    const std::uint32_t w = 700, h = 330;
    oracle::Image img = sample_image(w, h, 21);
    oracle::RfxEncoder enc(w, h, GetParam());
    auto msg = enc.encode(img, {{0, 0, 300, 330}, {250, 40, 450, 200}, {20, 300, 680, 30}});
    DesktopImage one(w, h), many(w, h);
    RemoteFxDecoder serial(1), pooled;
    auto a = serial.decode(one, msg, 0, 0);
    auto b = pooled.decode(many, msg, 0, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(first_difference(pixels_of(many), pixels_of(one), w), "");
}

INSTANTIATE_TEST_SUITE_P(Entropy, RemoteFxOracle, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "RLGR3" : "RLGR1"; });

}  // namespace
