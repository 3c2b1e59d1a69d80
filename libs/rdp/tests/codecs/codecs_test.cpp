// Decoders against vectors built by hand from the protocol documents: each order of the
// interleaved RLE, the planar example of the RDP 6.0 RLE description, colour loss with chroma
// subsampling, alpha, raw bitmaps, clipping and the faults of truncated or overrunning data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <random>

#include "codecs/pixels.hpp"
#include "codecs/remotefx_kernels.hpp"
#include "errors/testing/matchers.hpp"
#include "rdp/codecs/bitmap.hpp"
#include "rdp/codecs/remotefx.hpp"

using errors::testing::Succeeded;

namespace {
using namespace rdp::codecs;
using rdp::DesktopImage;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                             std::uint32_t a = 255) {
    return r | (g << 8) | (b << 16) | (a << 24);
}

// Grey palette: index i is (i, i, i).
Palette grey() {
    Palette p{};
    for (unsigned i = 0; i < 256; ++i) p[i] = rgba(i, i, i);
    return p;
}

std::vector<std::uint32_t> pixels(const DesktopImage& img) {
    std::vector<std::uint32_t> out(std::size_t(img.width()) * img.height());
    std::memcpy(out.data(), img.pixels().data(), out.size() * 4);
    return out;
}

// Palette indices, top row first, as grey pixels.
std::vector<std::uint32_t> greys(std::initializer_list<unsigned> idx) {
    std::vector<std::uint32_t> out;
    for (unsigned i : idx) out.push_back(rgba(i, i, i));
    return out;
}

struct RleCase {
    const char* name;
    std::uint16_t w, h;
    Bytes data;                       // bottom row first
    std::vector<std::uint32_t> want;  // top row first
};

class InterleavedVectors : public ::testing::TestWithParam<RleCase> {};

TEST_P(InterleavedVectors, Decode8bpp) {
    const RleCase& c = GetParam();
    DesktopImage img(c.w, c.h);
    InterleavedDecoder dec;
    auto r = dec.decode(img, c.data, c.w, c.h, 8, grey(), Placement{0, 0, c.w, c.h});
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(pixels(img), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, InterleavedVectors,
    ::testing::Values(
        // Colour run, then a background run copying the line above.
        RleCase{
            "ColorRunThenBackground", 4, 2, {0x64, 0x05, 0x04}, greys({5, 5, 5, 5, 5, 5, 5, 5})},
        // Two background runs in a row: the second starts with a foreground pixel (above ^ fg).
        RleCase{"ConsecutiveBackgroundRuns",
                4,
                2,
                {0x64, 0x05, 0x02, 0x02},
                greys({5, 5, 0xFA, 5, 5, 5, 5, 5})},
        // First line: set-fg run, white, black; then a foreground run XORs the line above.
        RleCase{"SetForegroundAndSpecials",
                4,
                2,
                {0xC2, 0x09, 0xFD, 0xFE, 0x24},
                greys({0, 0, 0xF6, 9, 9, 9, 0xFF, 0})},
        // Dithered run of two pixels, then a mega colour image.
        RleCase{"DitheredAndMegaImage",
                4,
                2,
                {0xE2, 1, 2, 0xF4, 4, 0, 7, 8, 9, 10},
                greys({7, 8, 9, 10, 1, 2, 1, 2})},
        // Special FGBG image 1 (mask 0x03) on the first line: foreground or black.
        RleCase{"SpecialFgBg1", 8, 1, {0xF9}, greys({0xFF, 0xFF, 0, 0, 0, 0, 0, 0})},
        // Regular FGBG image of 8 pixels below a coloured line: bit set -> above ^ fg.
        RleCase{"FgBgImageOnSecondLine",
                8,
                2,
                {0x68, 0x10, 0x41, 0x81},
                greys({0xEF, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0xEF, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10})},
        // Extended lengths: a colour run of 32 + 1 and a mega background run.
        RleCase{"ExtendedLengths",
                33,
                2,
                {0x60, 0x01, 0x07, 0xF0, 33, 0},
                [] {
                    std::vector<std::uint32_t> v(66, rgba(7, 7, 7));
                    return v;
                }()}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Interleaved, DecodesDeeperColours) {
    Palette none{};
    DesktopImage img(2, 1);
    InterleavedDecoder dec;
    // 24 bpp: a colour image of two pixels in B, G, R order.
    ASSERT_TRUE(dec.decode(img, Bytes{0x82, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 2, 1, 24, none,
                           Placement{0, 0, 2, 1}));
    EXPECT_EQ(pixels(img),
              (std::vector<std::uint32_t>{rgba(0x30, 0x20, 0x10), rgba(0x60, 0x50, 0x40)}));
    // 16 bpp white is 0xFFFF and 15 bpp white 0x7FFF: both give opaque white.
    ASSERT_TRUE(dec.decode(img, Bytes{0xFD, 0xFD}, 2, 1, 16, none, Placement{0, 0, 2, 1}));
    EXPECT_EQ(pixels(img), (std::vector<std::uint32_t>{rgba(255, 255, 255), rgba(255, 255, 255)}));
    ASSERT_TRUE(dec.decode(img, Bytes{0x62, 0x1F, 0x00}, 2, 1, 15, none, Placement{0, 0, 2, 1}));
    EXPECT_EQ(pixels(img), (std::vector<std::uint32_t>{rgba(0, 0, 255), rgba(0, 0, 255)}));
}

TEST(Interleaved, RejectsBadStreams) {
    struct Bad {
        Bytes data;
        std::uint16_t w;
        const char* text;
    };
    const Bad cases[] = {
        {{0x64, 0x05}, 3, "run overruns the bitmap"},
        {{0xA0}, 4, "unknown order code"},
        {{0x64}, 4, "data ends inside an order"},
        {{0xF3, 0x04}, 4, "data ends inside an order"},
        {{0x84, 1, 2}, 4, "data ends inside an order"},
        {{0x62, 0x05}, 4, "data ends before the bitmap is complete"},
        {{0xE3, 1, 2}, 4, "run overruns the bitmap"},
    };
    for (const Bad& b : cases) {
        DesktopImage img(4, 1);
        InterleavedDecoder dec;
        auto r = dec.decode(img, b.data, b.w, 1, 8, grey(), Placement{0, 0, b.w, 1});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_error().one_line(),
                  std::string("[interleaved RLE] decode error: ") + b.text);
    }
}

TEST(Interleaved, ClipsToTheImage) {
    DesktopImage img(4, 2);
    InterleavedDecoder dec;
    // A 4 x 2 bitmap of 5s (bottom) and 9s (top) placed at (2, 1): only its top-left 2 x 1.
    ASSERT_TRUE(
        dec.decode(img, Bytes{0x64, 0x05, 0x64, 0x09}, 4, 2, 8, grey(), Placement{2, 1, 4, 2}));
    EXPECT_EQ(pixels(img),
              (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, rgba(9, 9, 9), rgba(9, 9, 9)}));
    // Entirely outside: nothing drawn, no failure.
    ASSERT_TRUE(
        dec.decode(img, Bytes{0x64, 0x05, 0x64, 0x01}, 4, 2, 8, grey(), Placement{-10, 0, 4, 2}));
    EXPECT_EQ(pixels(img)[0], 0u);
}

TEST(CompressedBitmaps, LargerThanTheDesktopAreRefusedBeforeDecoding) {
    // A few bytes claim a 65535 x 65535 bitmap: gigabytes of scratch if it were decoded whole.
    // Up to the desktop plus the padding of a row is still decoded.
    DesktopImage img(64, 48);
    const std::uint16_t huge = 0xFFFF;
    InterleavedDecoder interleaved;
    PlanarDecoder planar;
    struct Case {
        std::uint16_t w, h;
        bool refused;
    } cases[] = {{huge, huge, true}, {huge, 1, true}, {1, huge, true}, {129, 1, true},
                 {1, 113, true},     {128, 1, false}, {1, 112, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        const Placement at{0, 0, c.w, c.h};
        auto rle = interleaved.decode(img, Bytes{0x64, 0x05}, c.w, c.h, 8, grey(), at);
        auto pl = planar.decode(img, Bytes{0x30}, c.w, c.h, at, false);
        ASSERT_FALSE(rle);
        ASSERT_FALSE(pl);
        const std::string too_large = "decode error: bitmap larger than the desktop";
        EXPECT_EQ(rle.error().to_error().one_line().find(too_large) != std::string::npos, c.refused)
            << rle.error().to_error().one_line();
        EXPECT_EQ(pl.error().to_error().one_line().find(too_large) != std::string::npos, c.refused)
            << pl.error().to_error().one_line();
    }
}

TEST(Planar, DecodesTheDocumentedRlePlane) {
    // The 6 x 3 colour plane of the RDP 6.0 RLE example, used for all three colours.
    const Bytes plane{0x13, 0xFF, 0x20, 0xFE, 0xFD, 0x60, 0x01, 0x7D, 0xF5, 0xC2,
                      0x9A, 0x38, 0x60, 0x01, 0x67, 0x8B, 0xA3, 0x78, 0xAF};
    Bytes data{0x30};  // RLE, no alpha
    for (int i = 0; i < 3; ++i) data.insert(data.end(), plane.begin(), plane.end());
    DesktopImage img(6, 3);
    PlanarDecoder dec;
    ASSERT_TRUE(dec.decode(img, data, 6, 3, Placement{0, 0, 6, 3}, false));
    EXPECT_EQ(pixels(img), greys({0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFD,  // absolute
                                  0xFE, 0xC0, 0x84, 0x60, 0x4B, 0x19,  // deltas
                                  0xFD, 0x8C, 0x3E, 0x0E, 0x87, 0xC1}));
    for (std::size_t n = 0; n < data.size(); ++n) {
        Bytes cut(data.begin(), data.begin() + n);
        EXPECT_FALSE(dec.decode(img, cut, 6, 3, Placement{0, 0, 6, 3}, false)) << n;
    }
}

// Colour loss, pixel by pixel from the inverse transform R = Y + Co/2 - Cg/2, G = Y + Cg/2,
// B = Y - Co/2 - Cg/2, each chroma plane shifted left by the colour loss level into a 9-bit
// signed value, then red and blue exchanged (servers compute Co the other way round), the
// results clamped to 0..255. Planes are raw; the images are drawn top row first.
struct ColourLossCase {
    const char* name;
    std::uint16_t w, h;
    Bytes data;
    std::vector<std::uint32_t> want;
};

class PlanarColourLoss : public ::testing::TestWithParam<ColourLossCase> {};

TEST_P(PlanarColourLoss, DecodesTheInverseTransform) {
    const ColourLossCase& c = GetParam();
    DesktopImage img(c.w, c.h);
    PlanarDecoder dec;
    auto r = dec.decode(img, c.data, c.w, c.h, Placement{0, 0, c.w, c.h}, false);
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(pixels(img), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, PlanarColourLoss,
    ::testing::Values(
        // Level 1: Co 0x10 is 32, Cg 0xF8 is -16. R = 100 - 16 + 8, G = 100 - 8, B = 100 + 16 + 8.
        ColourLossCase{"LevelOne", 1, 1, {0x21, 100, 0x10, 0xF8}, {rgba(92, 92, 124)}},
        // Level 3: Co 0x20 << 3 is 256, as 9 signed bits -256; halves are -128. Y 250: B = 250
        // - 128 = 122, R = 250 + 128 clamped to 255. Y 10: B = 10 - 128 clamped to 0, R = 138.
        ColourLossCase{"LevelThreeClamps",
                       2,
                       1,
                       {0x23, 250, 10, 0x20, 0x20, 0, 0},
                       {rgba(255, 250, 122), rgba(138, 10, 0)}},
        // Level 7: Co 0x01 << 7 is 128 (half 64), Cg 0x03 << 7 is 384, as 9 signed bits -128
        // (half -64). R = 128 - 64 + 64, G = 128 - 64, B = 128 + 64 + 64 clamped.
        ColourLossCase{"LevelSeven", 1, 1, {0x27, 128, 0x01, 0x03}, {rgba(128, 64, 255)}},
        // Subsampled 2 x 2: one chroma pair for all four pixels.
        ColourLossCase{
            "SubsampledSquare",
            2,
            2,
            {0x29, 100, 110, 120, 130, 0x10, 0xF8},
            {rgba(92, 92, 124), rgba(102, 102, 134), rgba(112, 112, 144), rgba(122, 122, 154)}},
        // Subsampled odd width 3 x 1: chroma planes of 2 x 1, the third pixel takes the
        // second pair (Co 0xF0 is -32, Cg 0x04 is 8: R = 50 + 16 - 4, G = 54, B = 50 - 16 - 4).
        ColourLossCase{"SubsampledOddWidth",
                       3,
                       1,
                       {0x29, 100, 100, 50, 0x10, 0xF0, 0xF8, 0x04},
                       {rgba(92, 92, 124), rgba(92, 92, 124), rgba(62, 54, 30)}},
        // An alpha plane (transparent here) is read past: the desktop stays opaque.
        ColourLossCase{
            "AlphaPlaneIgnored", 1, 1, {0x01, 0x00, 100, 0x10, 0xF8}, {rgba(92, 92, 124)}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Planar, RawPlanesAreOpaqueAndFaultsAreNamed) {
    PlanarDecoder dec;
    // Alpha, then red, green, blue, raw: the alpha plane does not reach the image.
    DesktopImage a(2, 1);
    ASSERT_TRUE(dec.decode(a, Bytes{0x00, 0x11, 0x00, 1, 2, 3, 4, 5, 6}, 2, 1,
                           Placement{0, 0, 2, 1}, false));
    EXPECT_EQ(pixels(a), (std::vector<std::uint32_t>{rgba(1, 3, 5), rgba(2, 4, 6)}));

    DesktopImage c(2, 2);
    auto bad = dec.decode(c, Bytes{0x28, 1, 2, 3, 4, 5, 6}, 2, 2, Placement{0, 0, 2, 2});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_error().one_line(),
              "[planar bitmap] decode error: chroma subsampling without colour loss");
    auto seg = dec.decode(c, Bytes{0x30, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03}, 2, 2,
                          Placement{0, 0, 2, 2});
    ASSERT_FALSE(seg);
    EXPECT_EQ(seg.error().to_error().one_line(),
              "[planar bitmap] decode error: segment overruns its scan line");
}

TEST(Raw, DrawsBottomUpAndClips) {
    // 16 bpp, 2 x 2, last row first: red, green / blue, white; drawn at x -1.
    const Bytes data{0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0xFF, 0xFF};
    DesktopImage img(2, 2);
    ASSERT_TRUE(draw_raw(img, data, 2, 2, 16, Palette{}, Placement{-1, 0, 2, 2}));
    EXPECT_EQ(pixels(img),
              (std::vector<std::uint32_t>{rgba(255, 255, 255), 0, rgba(0, 255, 0), 0}));
    EXPECT_FALSE(draw_raw(img, Bytes(7), 2, 2, 16, Palette{}, Placement{0, 0, 2, 2}));
    EXPECT_FALSE(draw_raw(img, data, 2, 2, 12, Palette{}, Placement{0, 0, 2, 2}));
}

TEST(Raw, EveryFormOfTheRowLoopsAgrees) {
    const auto forms = detail::row_kernel_forms();
    std::mt19937 rng(5);
    Bytes src(4 * 300);
    for (auto& b : src) b = std::uint8_t(rng());
    for (std::uint8_t bpp : {8, 15, 16, 24, 32}) {
        for (std::size_t n : {1u, 7u, 64u, 300u}) {
            std::vector<std::uint8_t> want(4 * n);
            forms.front()->convert(src.data(), want.data(), n, bpp, grey());
            // The portable form against the formats' own definitions, for a few pixels.
            std::uint32_t first;
            std::memcpy(&first, want.data(), 4);
            const std::uint32_t v16 = src[0] | src[1] << 8;
            const std::uint32_t expect = bpp == 8    ? rgba(src[0], src[0], src[0])
                                         : bpp == 15 ? rgba((v16 >> 10 & 31) * 255 / 31,
                                                            (v16 >> 5 & 31) * 255 / 31,
                                                            (v16 & 31) * 255 / 31)
                                         : bpp == 16 ? rgba((v16 >> 11 & 31) * 255 / 31,
                                                            (v16 >> 5 & 63) * 255 / 63,
                                                            (v16 & 31) * 255 / 31)
                                                     : rgba(src[2], src[1], src[0]);
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_NEAR(int(first >> (8 * ch) & 255), int(expect >> (8 * ch) & 255), 1)
                    << int(bpp);
            for (auto form : forms) {
                std::vector<std::uint8_t> got(4 * n);
                form->convert(src.data(), got.data(), n, bpp, grey());
                EXPECT_EQ(got, want)
                    << form->name << ", " << int(bpp) << " bpp, " << n << " pixels";
            }
        }
    }
    // The planar rows: differences against the definition (2m is m, 2m + 1 is -m - 1), and
    // the planes joined into pixels.
    for (std::size_t n : {1u, 31u, 64u, 300u}) {
        for (auto form : forms) {
            std::vector<std::uint8_t> line(src.begin(), src.begin() + n);
            form->undelta(line.data(), src.data() + 300, n);
            for (std::size_t i = 0; i < n; ++i) {
                const int v = src[i], d = (v & 1) ? -(v >> 1) - 1 : v >> 1;
                ASSERT_EQ(line[i], std::uint8_t(src[300 + i] + d)) << form->name << " " << i;
            }
            std::vector<std::uint8_t> joined(4 * n);
            form->join(src.data(), src.data() + 300, src.data() + 600, joined.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                std::uint32_t px;
                std::memcpy(&px, &joined[4 * i], 4);
                ASSERT_EQ(px, rgba(src[i], src[300 + i], src[600 + i])) << form->name << " " << i;
            }
        }
    }
}

TEST(Rlgr, DecodesHandBuiltCodes) {
    // k = 1: '1' ends the runs, '1' is a partial run of one zero, sign '0', Golomb-Rice '0'
    // with kr = 1 and low bit '0': the value 1.
    std::vector<std::int16_t> out(4, 9);
    rlgr_decode(RlgrMode::rlgr3, Bytes{0b11000'000}, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 1, 0, 0}));
    rlgr_decode(RlgrMode::rlgr1, Bytes{0b11100'000}, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, -1, 0, 0}));
    // Data that ends early leaves zeros; no data at all is all zeros.
    rlgr_decode(RlgrMode::rlgr1, Bytes{}, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 0, 0}));
}

// The inverse wavelet step by step as the lifting equations state it, one row and one column
// at a time in int arithmetic: the reference for the kernels' flat, vectorized form.
void reference_level(const std::int16_t* ll, const std::int16_t* hl, const std::int16_t* lh,
                     const std::int16_t* hh, std::size_t n, std::int16_t* out) {
    const std::size_t w = 2 * n;
    std::vector<std::int16_t> L(n * w), H(n * w);
    auto row = [&](const std::int16_t* lo, const std::int16_t* hi, std::int16_t* d) {
        for (std::size_t i = 0; i < n; ++i)
            d[2 * i] = std::int16_t(lo[i] - ((hi[i == 0 ? 0 : i - 1] + hi[i] + 1) >> 1));
        for (std::size_t i = 0; i < n; ++i)
            d[2 * i + 1] = std::int16_t((hi[i] << 1) +
                                        ((d[2 * i] + d[i + 1 < n ? 2 * i + 2 : 2 * i]) >> 1));
    };
    for (std::size_t r = 0; r < n; ++r) {
        row(ll + r * n, hl + r * n, L.data() + r * w);
        row(lh + r * n, hh + r * n, H.data() + r * w);
    }
    for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t k = 0; k < n; ++k)
            out[2 * k * w + x] = std::int16_t(
                L[k * w + x] - ((H[(k == 0 ? 0 : k - 1) * w + x] + H[k * w + x] + 1) >> 1));
        for (std::size_t k = 0; k < n; ++k)
            out[(2 * k + 1) * w + x] = std::int16_t(
                (H[k * w + x] << 1) +
                ((out[2 * k * w + x] + out[(k + 1 < n ? 2 * k + 2 : 2 * k) * w + x]) >> 1));
    }
}

std::vector<std::int16_t> reference_reconstruct(std::vector<std::int16_t> c,
                                                const detail::BandQuant& q) {
    const std::size_t offset[10] = {0, 1024, 2048, 3072, 3328, 3584, 3840, 3904, 3968, 4032};
    const std::size_t size[10] = {1024, 1024, 1024, 256, 256, 256, 64, 64, 64, 64};
    for (std::size_t i = 4033; i < 4096; ++i) c[i] = std::int16_t(c[i] + c[i - 1]);
    for (std::size_t b = 0; b < 10; ++b)
        for (std::size_t i = 0; i < size[b]; ++i)
            if (q[b] > 1)
                c[offset[b] + i] = std::int16_t(std::uint16_t(c[offset[b] + i]) << (q[b] - 1));
    std::vector<std::int16_t> l3(256), l2(1024), out(4096);
    reference_level(&c[4032], &c[3840], &c[3904], &c[3968], 8, l3.data());
    reference_level(l3.data(), &c[3072], &c[3328], &c[3584], 16, l2.data());
    reference_level(l2.data(), &c[0], &c[1024], &c[2048], 32, out.data());
    return out;
}

// Every form of the kernels this machine runs: the portable one and, when the processor has
// it, the AVX2 one.
std::vector<const detail::RfxKernels*> kernel_forms() {
    std::vector<const detail::RfxKernels*> forms{&detail::portable_kernels()};
    if (detail::avx2_kernels()) forms.push_back(detail::avx2_kernels());
    return forms;
}

TEST(RemoteFxKernels, WaveletOfEveryFormFollowsTheLiftingSteps) {
    std::mt19937 rng(3);
    // Small coefficients as encoders make them, and any 16-bit value, where sums carry out
    // of sixteen bits.
    for (int wide : {0, 1}) {
        for (int n = 0; n < 20; ++n) {
            std::vector<std::int16_t> c(4096);
            for (auto& v : c) v = std::int16_t(wide ? rng() : int(rng() % 64) - 32);
            detail::BandQuant q;
            for (auto& v : q) v = std::uint8_t(wide ? rng() % 16 : 6 + rng() % 4);
            const auto want = reference_reconstruct(c, q);
            for (const detail::RfxKernels* k : kernel_forms()) {
                std::vector<std::int16_t> coeffs = c, out(4096),
                                          tmp(detail::RFX_RECONSTRUCT_SCRATCH);
                k->reconstruct(coeffs.data(), q, out.data(), tmp.data());
                EXPECT_EQ(out, want) << k->name << " wide " << wide << " run " << n;
            }
        }
    }
}

TEST(RemoteFxKernels, FormsAgreeOnEntropyDecodingAndColours) {
    const auto forms = kernel_forms();
    if (forms.size() < 2) GTEST_SKIP() << "this processor runs only the portable form";
    std::mt19937 rng(8);
    for (int n = 0; n < 200; ++n) {
        Bytes data(rng() % 3000);
        // Biased bytes give long runs of equal bits as well as noise.
        for (auto& b : data) b = std::uint8_t(n % 3 == 0 ? rng() : (rng() % 4 ? 0 : rng()));
        data.resize(data.size() + detail::RLGR_PAD, 0);
        for (RlgrMode mode : {RlgrMode::rlgr1, RlgrMode::rlgr3}) {
            std::vector<std::int16_t> a(4096), b(4096);
            forms[0]->rlgr(mode, data.data(), data.size() - detail::RLGR_PAD, a.data(), a.size());
            forms[1]->rlgr(mode, data.data(), data.size() - detail::RLGR_PAD, b.data(), b.size());
            EXPECT_EQ(a, b) << "run " << n;
        }
    }
    std::vector<std::int16_t> ycc(3 * 4096);
    for (auto& v : ycc) v = std::int16_t(rng());
    for (std::size_t i = 0; i < 1024; ++i) ycc[i] = std::int16_t(int(rng() % 9000) - 4500);
    std::vector<std::uint8_t> a(4 * 4096), b(4 * 4096);
    forms[0]->to_rgba(&ycc[0], &ycc[4096], &ycc[8192], a.data(), 4096);
    forms[1]->to_rgba(&ycc[0], &ycc[4096], &ycc[8192], b.data(), 4096);
    EXPECT_EQ(a, b);
}

TEST(RemoteFx, RejectsMalformedMessages) {
    DesktopImage img(64, 64);
    struct Bad {
        Bytes data;
        const char* text;
    };
    const Bad cases[] = {
        {{0xC0, 0xCC, 0x05, 0, 0, 0}, "bad block length"},
        {{0xC0, 0xCC, 0x0C, 0, 0, 0, 0xCA, 0xAC, 0xCC, 0xCB, 0x00, 0x01}, "bad sync magic"},
        {{0xC0, 0xCC}, "truncated block header"},
        {{0xC7, 0xCC, 0x08, 0, 0, 0, 1, 0}, "tile set before context"},
        {{0xC3, 0xCC, 0x0D, 0, 0, 0, 1, 0xFF, 0, 0x40, 0, 0x00, 0x0E}, "unknown entropy coder"},
    };
    for (const Bad& b : cases) {
        RemoteFxDecoder dec;
        auto r = dec.decode(img, b.data, 0, 0);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().to_error().one_line(),
                  std::string("[RemoteFX] decode error: ") + b.text);
    }
}

}  // namespace
