// RemoteFX tile decoding: RLGR entropy decoding, the differential LL3 band, scalar
// dequantization, the three-level inverse 5/3 wavelet and the ICT colour conversion. The
// wavelet output carries five fractional bits, which the colour conversion drops.

#include "rdp/codecs/remotefx.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/pixels.hpp"
#include "rdp/pdu/cursor.hpp"

namespace rdp::codecs {
namespace {

using detail::decode_error;

constexpr int KPMAX = 80;
constexpr int LSGR = 3;
constexpr int UP_GR = 4;
constexpr int DN_GR = 6;
constexpr int UQ_GR = 3;
constexpr int DQ_GR = 3;

// MSB-first bit reader over a 64-bit window, refilled eight bytes at a time while the data
// lasts. Everything is inline so that the window stays in registers in the decoding loop.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> d) : p_(d.data()), end_(d.data() + d.size()) {}

    // Reads k <= 32 bits; false when the data ends first.
    [[gnu::always_inline]] bool bits(unsigned k, std::uint32_t& v) {
        if (n_ < k) refill();
        if (n_ < k) return false;
        v = k == 0 ? 0 : std::uint32_t(acc_ >> (64 - k));
        acc_ = k == 0 ? acc_ : acc_ << k;
        n_ -= k;
        return true;
    }
    [[gnu::always_inline]] bool bit(std::uint32_t& v) { return bits(1, v); }

    // Counts the bits equal to `one` up to the first other bit, and consumes that bit too.
    [[gnu::always_inline]] bool run_of(bool one, std::uint32_t& count) {
        count = 0;
        for (;;) {
            if (n_ < 32) refill();
            if (n_ == 0) return false;
            const std::uint64_t w = one ? ~acc_ : acc_;
            const unsigned c = w == 0 ? 64u : unsigned(std::countl_zero(w));
            if (c < n_) {
                count += c;
                acc_ = c + 1 >= 64 ? 0 : acc_ << (c + 1);
                n_ -= c + 1;
                return true;
            }
            count += n_;
            acc_ = 0;
            n_ = 0;
            if (count > 4096 * 16) return false;
        }
    }

private:
    [[gnu::always_inline]] void refill() {
        if (end_ - p_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p_, 8);
            w = __builtin_bswap64(w);
            const unsigned take = (63 - n_) >> 3;  // whole bytes that fit
            acc_ |= w >> n_;
            n_ += take * 8;
            acc_ &= ~std::uint64_t(0) << (64 - n_);
            p_ += take;
            return;
        }
        while (n_ <= 56 && p_ < end_) {
            acc_ |= std::uint64_t(*p_++) << (56 - n_);
            n_ += 8;
        }
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t acc_ = 0;
    unsigned n_ = 0;
};

// Golomb-Rice code with adaptive parameter kr (krp is kr scaled by 2^LSGR).
[[gnu::always_inline]] inline bool gr_code(BitReader& in, int& krp, int& kr, std::uint32_t& mag) {
    std::uint32_t vk = 0;
    if (!in.run_of(true, vk)) return false;
    std::uint32_t low = 0;
    if (!in.bits(unsigned(kr), low)) return false;
    mag = (vk << kr) | low;
    if (vk == 0) {
        krp = std::max(krp - 2, 0);
    } else if (vk != 1) {
        krp = std::min(krp + int(vk), KPMAX);
    }
    kr = krp >> LSGR;
    return true;
}

inline std::int16_t unmap(std::uint32_t v) noexcept {
    return std::int16_t((v & 1) ? -std::int32_t((v + 1) >> 1) : std::int32_t(v >> 1));
}

}  // namespace

void rlgr_decode(RlgrMode mode, std::span<const std::uint8_t> data, std::span<std::int16_t> out) {
    std::fill(out.begin(), out.end(), std::int16_t(0));
    BitReader in(data);
    const std::size_t n = out.size();
    std::size_t i = 0;
    int k = 1, kp = 1 << LSGR, kr = 1, krp = 1 << LSGR;
    while (i < n) {
        if (k > 0) {
            // Run-length mode: each 0 bit is a full run of 2^k zeros; a 1 bit ends the runs,
            // followed by k bits of a partial run, then the sign and magnitude of a value.
            std::uint32_t zeros = 0;
            if (!in.run_of(false, zeros)) return;
            for (std::uint32_t z = 0; z < zeros; ++z) {
                i += std::size_t(1) << k;  // the zeros are already in place
                kp = std::min(kp + UP_GR, KPMAX);
                k = kp >> LSGR;
                if (i >= n) return;
            }
            std::uint32_t run = 0, sign = 0, mag = 0;
            if (!in.bits(unsigned(k), run)) return;
            i += run;
            // The encoder ends the data with a run that reaches the last coefficient.
            if (i >= n) return;
            if (!in.bit(sign)) return;
            if (!gr_code(in, krp, kr, mag)) return;
            const std::int32_t v = std::int32_t(mag) + 1;
            out[i++] = std::int16_t(sign ? -v : v);
            kp = std::max(kp - DN_GR, 0);
            k = kp >> LSGR;
        } else {
            std::uint32_t mag = 0;
            if (!gr_code(in, krp, kr, mag)) return;
            if (mode == RlgrMode::rlgr1) {
                if (mag == 0) {
                    out[i++] = 0;
                    kp = std::min(kp + UQ_GR, KPMAX);
                } else {
                    out[i++] = unmap(mag);
                    kp = std::max(kp - DQ_GR, 0);
                }
                k = kp >> LSGR;
            } else {
                // Two values coded as their sum, then the first in as many bits as the sum has.
                const unsigned nbits = unsigned(std::bit_width(mag));
                std::uint32_t v1 = 0;
                if (!in.bits(nbits, v1)) return;
                if (v1 > mag) return;
                const std::uint32_t v2 = mag - v1;
                if (v1 && v2) {
                    kp = std::max(kp - 2 * DQ_GR, 0);
                } else if (!v1 && !v2) {
                    kp = std::min(kp + 2 * UQ_GR, KPMAX);
                }
                k = kp >> LSGR;
                out[i++] = unmap(v1);
                if (i < n) out[i++] = unmap(v2);
            }
        }
    }
}

namespace {

constexpr std::size_t TILE = 64;
constexpr std::size_t COEFFS = TILE * TILE;

// One level of the inverse wavelet on one row: low and high halves of n values into 2n.
inline void idwt_row(const std::int16_t* low, const std::int16_t* high, std::int16_t* dst,
                     std::size_t n) noexcept {
    dst[0] = std::int16_t(low[0] - ((high[0] + high[0] + 1) >> 1));
    for (std::size_t i = 1; i < n; ++i)
        dst[2 * i] = std::int16_t(low[i] - ((high[i - 1] + high[i] + 1) >> 1));
    for (std::size_t i = 0; i + 1 < n; ++i)
        dst[2 * i + 1] = std::int16_t((high[i] << 1) + ((dst[2 * i] + dst[2 * i + 2]) >> 1));
    dst[2 * n - 1] = std::int16_t((high[n - 1] << 1) + dst[2 * n - 2]);
}

// One level: bands of n x n (LL, HL, LH, HH) into 2n x 2n at `out`; `tmp` holds 4n^2.
void idwt_level(const std::int16_t* ll, const std::int16_t* hl, const std::int16_t* lh,
                const std::int16_t* hh, std::size_t n, std::int16_t* out,
                std::int16_t* tmp) noexcept {
    const std::size_t w = 2 * n;
    std::int16_t* L = tmp;
    std::int16_t* H = tmp + n * w;
    for (std::size_t r = 0; r < n; ++r) {
        idwt_row(ll + r * n, hl + r * n, L + r * w, n);
        idwt_row(lh + r * n, hh + r * n, H + r * w, n);
    }
    // Vertical pass, whole rows at a time.
    for (std::size_t k = 0; k < n; ++k) {
        const std::int16_t* hp = H + (k == 0 ? 0 : k - 1) * w;
        const std::int16_t* hc = H + k * w;
        const std::int16_t* lc = L + k * w;
        std::int16_t* o = out + 2 * k * w;
        for (std::size_t x = 0; x < w; ++x) o[x] = std::int16_t(lc[x] - ((hp[x] + hc[x] + 1) >> 1));
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::int16_t* hc = H + k * w;
        const std::int16_t* e0 = out + 2 * k * w;
        const std::int16_t* e1 = out + (k + 1 < n ? 2 * k + 2 : 2 * k) * w;
        std::int16_t* o = out + (2 * k + 1) * w;
        for (std::size_t x = 0; x < w; ++x)
            o[x] = std::int16_t((hc[x] << 1) + ((e0[x] + e1[x]) >> 1));
    }
}

inline void dequant(std::int16_t* p, std::size_t n, unsigned q) noexcept {
    if (q <= 1) return;
    const unsigned s = q - 1;
    for (std::size_t i = 0; i < n; ++i) p[i] = std::int16_t(std::uint16_t(p[i]) << s);
}

inline std::uint8_t clamp_color(std::int32_t v) noexcept {
    return std::uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

RemoteFxDecoder::RemoteFxDecoder() : work_(COEFFS * 5) {}

void RemoteFxDecoder::decode_component(std::span<const std::uint8_t> data, const Quant& q,
                                       std::int16_t* out) {
    std::int16_t* c = work_.data() + 3 * COEFFS;   // coefficients
    std::int16_t* tmp = work_.data() + 4 * COEFFS;  // wavelet scratch and LL of each level
    rlgr_decode(mode_, data, std::span<std::int16_t>(c, COEFFS));
    std::int16_t* hl1 = c;
    std::int16_t* lh1 = c + 1024;
    std::int16_t* hh1 = c + 2048;
    std::int16_t* hl2 = c + 3072;
    std::int16_t* lh2 = c + 3328;
    std::int16_t* hh2 = c + 3584;
    std::int16_t* hl3 = c + 3840;
    std::int16_t* lh3 = c + 3904;
    std::int16_t* hh3 = c + 3968;
    std::int16_t* ll3 = c + 4032;
    for (std::size_t i = 1; i < 64; ++i) ll3[i] = std::int16_t(ll3[i] + ll3[i - 1]);
    dequant(hl1, 1024, q.hl1);
    dequant(lh1, 1024, q.lh1);
    dequant(hh1, 1024, q.hh1);
    dequant(hl2, 256, q.hl2);
    dequant(lh2, 256, q.lh2);
    dequant(hh2, 256, q.hh2);
    dequant(hl3, 64, q.hl3);
    dequant(lh3, 64, q.lh3);
    dequant(hh3, 64, q.hh3);
    dequant(ll3, 64, q.ll3);
    // Each level reads its LL band completely (horizontal pass into `tmp`) before it writes its
    // output, so the smaller levels can use `out` itself for their results.
    idwt_level(ll3, hl3, lh3, hh3, 8, out + 2048, tmp);
    idwt_level(out + 2048, hl2, lh2, hh2, 16, out, tmp);
    idwt_level(out, hl1, lh1, hh1, 32, out, tmp);
}

StackResult<Rect> RemoteFxDecoder::decode(DesktopImage& image, std::span<const std::uint8_t> data,
                                          int left, int top) {
    constexpr const char* ctx = "RemoteFX";
    Rect drawn{};
    pdu::Reader r(data);
    while (!r.empty()) {
        std::uint16_t type = 0;
        std::uint32_t len = 0;
        if (!r.u16le(type) || !r.u32le(len)) return decode_error(ctx, "truncated block header");
        if (len < 6 || len - 6 > r.remaining()) return decode_error(ctx, "bad block length");
        std::span<const std::uint8_t> body;
        (void)r.bytes(len - 6, body);
        pdu::Reader b(body);
        switch (type) {
            case 0xCCC0: {  // WBT_SYNC
                std::uint32_t magic = 0;
                std::uint16_t version = 0;
                if (!b.u32le(magic) || !b.u16le(version)) return decode_error(ctx, "truncated sync");
                if (magic != 0xCACCACCA) return decode_error(ctx, "bad sync magic");
                break;
            }
            case 0xCCC3: {  // WBT_CONTEXT
                std::uint16_t tile_size = 0, props = 0;
                if (!b.skip(3) || !b.u16le(tile_size) || !b.u16le(props))
                    return decode_error(ctx, "truncated context");
                if (tile_size != TILE) return decode_error(ctx, "unsupported tile size");
                const unsigned et = (props >> 9) & 0x0F;
                if (et == 1) {
                    mode_ = RlgrMode::rlgr1;
                } else if (et == 4) {
                    mode_ = RlgrMode::rlgr3;
                } else {
                    return decode_error(ctx, "unknown entropy coder");
                }
                have_context_ = true;
                break;
            }
            case 0xCCC6: {  // WBT_REGION
                std::uint16_t count = 0;
                if (!b.skip(3) || !b.u16le(count)) return decode_error(ctx, "truncated region");
                if (b.remaining() / 8 < count) return decode_error(ctx, "truncated region");
                rects_.clear();
                for (std::uint16_t i = 0; i < count; ++i) {
                    std::uint16_t x = 0, y = 0, w = 0, h = 0;
                    (void)(b.u16le(x) && b.u16le(y) && b.u16le(w) && b.u16le(h));
                    rects_.push_back({x, y, w, h});
                }
                break;
            }
            case 0xCCC7: {  // WBT_EXTENSION: the tile set
                if (!have_context_) return decode_error(ctx, "tile set before context");
                if (auto t = tileset(image, body, left, top, drawn); !t) return tv::unexpected(t.error());
                break;
            }
            default:  // codec versions, channels, frame begin and end: nothing to draw
                break;
        }
    }
    return drawn;
}

StackResult<void> RemoteFxDecoder::tileset(DesktopImage& image, std::span<const std::uint8_t> body,
                                           int left, int top, Rect& drawn) {
    constexpr const char* ctx = "RemoteFX tile set";
    pdu::Reader b(body);
    std::uint16_t subtype = 0, idx = 0, props = 0, num_tiles = 0;
    std::uint8_t num_quant = 0, tile_size = 0;
    std::uint32_t tiles_size = 0;
    if (!b.skip(2) || !b.u16le(subtype) || !b.u16le(idx) || !b.u16le(props) ||
        !b.u8(num_quant) || !b.u8(tile_size) || !b.u16le(num_tiles) || !b.u32le(tiles_size))
        return decode_error(ctx, "truncated header");
    if (subtype != 0xCAC2) return decode_error(ctx, "bad subtype");
    const unsigned et = (props >> 10) & 0x0F;
    if (et == 1) {
        mode_ = RlgrMode::rlgr1;
    } else if (et == 4) {
        mode_ = RlgrMode::rlgr3;
    }
    if (tile_size != TILE) return decode_error(ctx, "unsupported tile size");
    quants_.clear();
    for (unsigned i = 0; i < num_quant; ++i) {
        std::span<const std::uint8_t> q;
        if (!b.bytes(5, q)) return decode_error(ctx, "truncated quantization values");
        quants_.push_back(Quant{std::uint8_t(q[0] & 0x0F), std::uint8_t(q[0] >> 4),
                                std::uint8_t(q[1] & 0x0F), std::uint8_t(q[1] >> 4),
                                std::uint8_t(q[2] & 0x0F), std::uint8_t(q[2] >> 4),
                                std::uint8_t(q[3] & 0x0F), std::uint8_t(q[3] >> 4),
                                std::uint8_t(q[4] & 0x0F), std::uint8_t(q[4] >> 4)});
    }
    std::int16_t* ycc = work_.data();
    for (unsigned t = 0; t < num_tiles; ++t) {
        std::uint16_t type = 0, xi = 0, yi = 0, ylen = 0, cblen = 0, crlen = 0;
        std::uint32_t len = 0;
        std::uint8_t qy = 0, qcb = 0, qcr = 0;
        if (!b.u16le(type) || !b.u32le(len)) return decode_error(ctx, "truncated tile");
        if (type != 0xCAC3) return decode_error(ctx, "bad tile block");
        if (len < 19 || len - 6 > b.remaining()) return decode_error(ctx, "bad tile length");
        std::span<const std::uint8_t> tb;
        (void)b.bytes(len - 6, tb);
        pdu::Reader tr(tb);
        (void)(tr.u8(qy) && tr.u8(qcb) && tr.u8(qcr) && tr.u16le(xi) && tr.u16le(yi) &&
               tr.u16le(ylen) && tr.u16le(cblen) && tr.u16le(crlen));
        if (qy >= quants_.size() || qcb >= quants_.size() || qcr >= quants_.size())
            return decode_error(ctx, "quantization index out of range");
        std::span<const std::uint8_t> yd, cbd, crd;
        if (!tr.bytes(ylen, yd) || !tr.bytes(cblen, cbd) || !tr.bytes(crlen, crd))
            return decode_error(ctx, "component data overruns the tile");

        const long long tx = left + (long long)xi * TILE, ty = top + (long long)yi * TILE;
        // Skip tiles that touch nothing visible before spending time on them.
        auto visible = [&](long long x0, long long y0, long long x1, long long y1, Rect& out) {
            x0 = std::max({x0, tx, 0LL});
            y0 = std::max({y0, ty, 0LL});
            x1 = std::min({x1, tx + (long long)TILE, (long long)image.width()});
            y1 = std::min({y1, ty + (long long)TILE, (long long)image.height()});
            if (x1 <= x0 || y1 <= y0) return false;
            out = Rect{std::uint16_t(x0), std::uint16_t(y0), std::uint16_t(x1), std::uint16_t(y1)};
            return true;
        };
        std::vector<Rect>& parts = parts_;
        parts.clear();
        if (rects_.empty()) {
            Rect c;
            if (visible(tx, ty, tx + TILE, ty + TILE, c)) parts.push_back(c);
        } else {
            for (const RegionRect& rr : rects_) {
                Rect c;
                if (visible(left + rr.x, top + rr.y, (long long)left + rr.x + rr.w,
                            (long long)top + rr.y + rr.h, c))
                    parts.push_back(c);
            }
        }
        if (parts.empty()) continue;

        decode_component(yd, quants_[qy], ycc);
        decode_component(cbd, quants_[qcb], ycc + COEFFS);
        decode_component(crd, quants_[qcr], ycc + 2 * COEFFS);
        const std::int16_t* Y = ycc;
        const std::int16_t* Cb = ycc + COEFFS;
        const std::int16_t* Cr = ycc + 2 * COEFFS;
        for (std::size_t i = 0; i < COEFFS; ++i) {
            // Factors with 14 fractional bits keep every sum of int16 inputs within 32 bits.
            const std::int32_t y = (std::int32_t(Y[i]) + 4096) * 16384;
            const std::int32_t cb = Cb[i], cr = Cr[i];
            const std::int32_t rr = (y + 22979 * cr) >> 19;
            const std::int32_t gg = (y - 5632 * cb - 11705 * cr) >> 19;
            const std::int32_t bb = (y + 28998 * cb) >> 19;
            detail::store(tile_.data() + 4 * i,
                          detail::pack(clamp_color(rr), clamp_color(gg), clamp_color(bb)));
        }
        for (const Rect& c : parts) {
            const std::size_t w = std::size_t(c.right - c.left) * 4;
            for (std::size_t y = c.top; y < c.bottom; ++y) {
                const std::size_t sy = std::size_t(y - ty), sx = std::size_t(c.left - tx);
                std::memcpy(image.row(y) + 4 * std::size_t(c.left), tile_.data() + 4 * (sy * TILE + sx), w);
            }
            if (drawn.empty()) {
                drawn = c;
            } else {
                drawn.left = std::min(drawn.left, c.left);
                drawn.top = std::min(drawn.top, c.top);
                drawn.right = std::max(drawn.right, c.right);
                drawn.bottom = std::max(drawn.bottom, c.bottom);
            }
        }
    }
    return {};
}

}  // namespace rdp::codecs
