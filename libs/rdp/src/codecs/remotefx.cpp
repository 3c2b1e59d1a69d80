// RemoteFX messages: the blocks of a message, its region and its tile set. A tile's
// arithmetic, from its entropy decoding on, is in remotefx_kernels.cpp. The tiles of a tile
// set are independent and each draws a part of the image no other draws, so they are decoded
// side by side on the process's tile pool.

#include "rdp/codecs/remotefx.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>
#include <tuple>

#include "codecs/pixels.hpp"
#include "errors/try.hpp"
#include "codecs/remotefx_kernels.hpp"
#include "codecs/tile_pool.hpp"
#include "wire/bytes.hpp"

namespace rdp::codecs {
namespace {

using detail::decode_error;

// Copies the data after its padding is in place and decodes it.
void rlgr_decode_into(const detail::RfxKernels& k, RlgrMode mode,
                      std::span<const std::uint8_t> data, std::span<std::int16_t> out,
                      std::vector<std::uint8_t>& padded) {
    padded.resize(data.size() + detail::RLGR_PAD);
    if (!data.empty()) std::memcpy(padded.data(), data.data(), data.size());
    std::memset(padded.data() + data.size(), 0, detail::RLGR_PAD);
    k.rlgr(mode, padded.data(), data.size(), out.data(), out.size());
}

}  // namespace

void rlgr_decode(RlgrMode mode, std::span<const std::uint8_t> data, std::span<std::int16_t> out) {
    std::vector<std::uint8_t> padded;
    rlgr_decode_into(detail::best_kernels(), mode, data, out, padded);
}

namespace {

using detail::RFX_COEFFS;
using detail::RFX_TILE;
constexpr std::size_t TILE = RFX_TILE;

constexpr std::uint64_t bits(std::size_t from, std::size_t to) noexcept {
    const std::uint64_t upto = to >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << to) - 1;
    return upto & ~((std::uint64_t(1) << from) - 1);
}

}  // namespace

struct RemoteFxDecoder::Job {
    std::uint32_t cell;  // yi << 16 | xi: tiles of one cell draw the same pixels
    long long tx, ty;    // image position of the tile's top-left pixel
    std::span<const std::uint8_t> y, cb, cr;
    std::uint8_t qy, qcb, qcr;
};

struct RemoteFxDecoder::Scratch {
    std::vector<std::uint8_t> padded;
    std::array<std::int16_t, RFX_COEFFS> coeffs;
    std::array<std::int16_t, detail::RFX_RECONSTRUCT_SCRATCH> tmp;
    std::array<std::int16_t, 3 * RFX_COEFFS> ycc;
};

RemoteFxDecoder::RemoteFxDecoder(unsigned threads) : threads_(threads) {}
RemoteFxDecoder::~RemoteFxDecoder() = default;
RemoteFxDecoder::RemoteFxDecoder(RemoteFxDecoder&&) noexcept = default;
RemoteFxDecoder& RemoteFxDecoder::operator=(RemoteFxDecoder&&) noexcept = default;

StackResult<Rect> RemoteFxDecoder::decode(DesktopImage& image, std::span<const std::uint8_t> data,
                                          int left, int top) {
    constexpr const char* ctx = "RemoteFX";
    Rect drawn{};
    // The region's rectangles are placed in the image for this message's origin.
    region_ready_ = false;
    wire::Reader r(data);
    while (!r.empty()) {
        std::uint16_t type = 0;
        std::uint32_t len = 0;
        if (!r.u16le(type) || !r.u32le(len)) return decode_error(ctx, "truncated block header");
        if (len < 6 || len - 6 > r.remaining()) return decode_error(ctx, "bad block length");
        std::span<const std::uint8_t> body;
        (void)r.bytes(len - 6, body);
        wire::Reader b(body);
        switch (type) {
            case 0xCCC0: {  // WBT_SYNC
                std::uint32_t magic = 0;
                std::uint16_t version = 0;
                if (!b.u32le(magic) || !b.u16le(version))
                    return decode_error(ctx, "truncated sync");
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
                rects_.reserve(count);
                for (std::uint16_t i = 0; i < count; ++i) {
                    RegionRect rr{};
                    (void)(b.u16le(rr.x) && b.u16le(rr.y) && b.u16le(rr.w) && b.u16le(rr.h));
                    rects_.push_back(rr);
                }
                have_region_ = count > 0;
                region_ready_ = false;
                break;
            }
            case 0xCCC7: {  // WBT_EXTENSION: the tile set
                if (!have_context_) return decode_error(ctx, "tile set before context");
                if (!region_ready_) TRY(prepare_region(image, left, top));
                TRY(tileset(image, body, left, top, drawn));
                break;
            }
            default:  // codec versions, channels, frame begin and end: nothing to draw
                break;
        }
    }
    return drawn;
}

StackResult<void> RemoteFxDecoder::prepare_region(const DesktopImage& image, int left, int top) {
    // Clipped to the image once, then sorted largest first so that a rectangle another
    // contains meets that one among those already kept; duplicates sort next to each other.
    struct Box {
        std::uint16_t x0, y0, x1, y1;
        std::uint32_t area() const noexcept { return std::uint32_t(x1 - x0) * (y1 - y0); }
    };
    std::vector<Box> boxes;
    boxes.reserve(rects_.size());
    for (const RegionRect& rr : rects_) {
        const long long x0 = std::max<long long>(left + (long long)rr.x, 0);
        const long long y0 = std::max<long long>(top + (long long)rr.y, 0);
        const long long x1 = std::min<long long>(left + (long long)rr.x + rr.w, image.width());
        const long long y1 = std::min<long long>(top + (long long)rr.y + rr.h, image.height());
        if (x1 > x0 && y1 > y0)
            boxes.push_back(
                {std::uint16_t(x0), std::uint16_t(y0), std::uint16_t(x1), std::uint16_t(y1)});
    }
    auto key = [](const Box& b) { return std::tuple(~b.area(), b.x0, b.y0, b.x1, b.y1); };
    std::sort(boxes.begin(), boxes.end(),
              [&](const Box& a, const Box& b) { return key(a) < key(b); });
    x0_.clear(), y0_.clear(), x1_.clear(), y1_.clear();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        if (i > 0 && key(boxes[i - 1]) == key(b)) continue;
        unsigned contained = 0;
        for (std::size_t k = 0; k < x0_.size(); ++k)
            contained |= unsigned(x0_[k] <= b.x0) & unsigned(y0_[k] <= b.y0) &
                         unsigned(x1_[k] >= b.x1) & unsigned(y1_[k] >= b.y1);
        if (contained) continue;
        if (x0_.size() == MAX_REGION_RECTS)
            return decode_error("RemoteFX region", "too many rectangles");
        x0_.push_back(b.x0), y0_.push_back(b.y0), x1_.push_back(b.x1), y1_.push_back(b.y1);
    }
    region_ready_ = true;
    return {};
}

StackResult<void> RemoteFxDecoder::tileset(DesktopImage& image, std::span<const std::uint8_t> body,
                                           int left, int top, Rect& drawn) {
    constexpr const char* ctx = "RemoteFX tile set";
    wire::Reader b(body);
    std::uint16_t subtype = 0, idx = 0, props = 0, num_tiles = 0;
    std::uint8_t num_quant = 0, tile_size = 0;
    std::uint32_t tiles_size = 0;
    if (!b.skip(2) || !b.u16le(subtype) || !b.u16le(idx) || !b.u16le(props) || !b.u8(num_quant) ||
        !b.u8(tile_size) || !b.u16le(num_tiles) || !b.u32le(tiles_size))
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

    // Every tile is parsed (and a malformed one fails the message) before any is drawn.
    jobs_.clear();
    for (unsigned t = 0; t < num_tiles; ++t) {
        std::uint16_t type = 0, xi = 0, yi = 0, ylen = 0, cblen = 0, crlen = 0;
        std::uint32_t len = 0;
        std::uint8_t qy = 0, qcb = 0, qcr = 0;
        if (!b.u16le(type) || !b.u32le(len)) return decode_error(ctx, "truncated tile");
        if (type != 0xCAC3) return decode_error(ctx, "bad tile block");
        if (len < 19 || len - 6 > b.remaining()) return decode_error(ctx, "bad tile length");
        std::span<const std::uint8_t> tb;
        (void)b.bytes(len - 6, tb);
        wire::Reader tr(tb);
        (void)(tr.u8(qy) && tr.u8(qcb) && tr.u8(qcr) && tr.u16le(xi) && tr.u16le(yi) &&
               tr.u16le(ylen) && tr.u16le(cblen) && tr.u16le(crlen));
        if (qy >= quants_.size() || qcb >= quants_.size() || qcr >= quants_.size())
            return decode_error(ctx, "quantization index out of range");
        Job job{};
        if (!tr.bytes(ylen, job.y) || !tr.bytes(cblen, job.cb) || !tr.bytes(crlen, job.cr))
            return decode_error(ctx, "component data overruns the tile");
        job.tx = left + (long long)xi * TILE;
        job.ty = top + (long long)yi * TILE;
        // Tiles that touch nothing visible cost no more than their parsing.
        if (job.tx >= image.width() || job.ty >= image.height() || job.tx + (long long)TILE <= 0 ||
            job.ty + (long long)TILE <= 0)
            continue;
        job.cell = std::uint32_t(yi) << 16 | xi;
        job.qy = qy, job.qcb = qcb, job.qcr = qcr;
        jobs_.push_back(job);
    }
    // Of tiles sent twice for one place the last is the one that shows: the others go
    // undecoded, and the rest draw disjoint pixels.
    std::stable_sort(jobs_.begin(), jobs_.end(),
                     [](const Job& a, const Job& b) { return a.cell < b.cell; });
    std::size_t kept = 0;
    masks_.clear();
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        if (i + 1 < jobs_.size() && jobs_[i + 1].cell == jobs_[i].cell) continue;
        Job& job = jobs_[i];
        // The visible part of the tile, then what of it the region covers; a tile stops
        // looking at the region once all of it is covered.
        const std::size_t vx0 = std::size_t(std::max(-job.tx, 0LL));
        const std::size_t vy0 = std::size_t(std::max(-job.ty, 0LL));
        const std::size_t vx1 = std::size_t(std::min<long long>(TILE, image.width() - job.tx));
        const std::size_t vy1 = std::size_t(std::min<long long>(TILE, image.height() - job.ty));
        const std::uint64_t full = bits(vx0, vx1);
        TileMask m{};
        if (!have_region_) {
            for (std::size_t y = vy0; y < vy1; ++y) m[y] = full;
        } else {
            std::size_t full_rows = 0;
            const std::size_t rows = vy1 - vy0;
            for (std::size_t k = 0; k < x0_.size() && full_rows < rows; ++k) {
                const long long ix0 = std::max<long long>(x0_[k], job.tx);
                const long long iy0 = std::max<long long>(y0_[k], job.ty);
                const long long ix1 = std::min<long long>(x1_[k], job.tx + (long long)TILE);
                const long long iy1 = std::min<long long>(y1_[k], job.ty + (long long)TILE);
                if (ix1 <= ix0 || iy1 <= iy0) continue;
                const std::uint64_t row = bits(std::size_t(ix0 - job.tx),
                                               std::size_t(ix1 - job.tx));
                for (long long y = iy0 - job.ty; y < iy1 - job.ty; ++y) {
                    const bool was_full = m[y] == full;
                    m[y] |= row;
                    full_rows += !was_full && m[y] == full;
                }
            }
        }
        std::uint64_t any = 0;
        std::size_t first_row = TILE, last_row = 0;
        for (std::size_t y = 0; y < TILE; ++y) {
            if (!m[y]) continue;
            any |= m[y];
            first_row = std::min(first_row, y);
            last_row = y;
        }
        if (!any) continue;
        const Rect box{std::uint16_t(job.tx + std::countr_zero(any)),
                       std::uint16_t(job.ty + first_row),
                       std::uint16_t(job.tx + 64 - std::countl_zero(any)),
                       std::uint16_t(job.ty + last_row + 1)};
        if (drawn.empty()) {
            drawn = box;
        } else {
            drawn.left = std::min(drawn.left, box.left);
            drawn.top = std::min(drawn.top, box.top);
            drawn.right = std::max(drawn.right, box.right);
            drawn.bottom = std::max(drawn.bottom, box.bottom);
        }
        jobs_[kept++] = job;
        masks_.push_back(m);
    }
    jobs_.resize(kept);

    // The pool's threads start with the first message that has tiles for more than one.
    auto work = [&](std::size_t j, unsigned slot) {
        decode_job(image, jobs_[j], masks_[j], *scratch_[slot]);
    };
    if (jobs_.size() < 2 || threads_ == 1) {
        if (scratch_.empty()) scratch_.push_back(std::make_unique<Scratch>());
        for (std::size_t j = 0; j < jobs_.size(); ++j) work(j, 0);
        return {};
    }
    detail::TilePool& pool = detail::TilePool::shared();
    const unsigned threads = threads_ ? std::min(threads_, pool.size()) : pool.size();
    while (scratch_.size() < threads) scratch_.push_back(std::make_unique<Scratch>());
    pool.run(jobs_.size(), threads, work);
    return {};
}

void RemoteFxDecoder::decode_job(DesktopImage& image, const Job& job, const TileMask& mask,
                                 Scratch& s) const {
    const detail::RfxKernels& k = detail::best_kernels();
    const std::span<const std::uint8_t> data[3] = {job.y, job.cb, job.cr};
    const std::uint8_t qi[3] = {job.qy, job.qcb, job.qcr};
    for (int c = 0; c < 3; ++c) {
        const Quant& q = quants_[qi[c]];
        const detail::BandQuant bq{q.hl1, q.lh1, q.hh1, q.hl2, q.lh2,
                                   q.hh2, q.hl3, q.lh3, q.hh3, q.ll3};
        rlgr_decode_into(k, mode_, data[c], s.coeffs, s.padded);
        k.reconstruct(s.coeffs.data(), bq, s.ycc.data() + c * RFX_COEFFS, s.tmp.data());
    }
    const std::int16_t* Y = s.ycc.data();
    const std::int16_t* Cb = Y + RFX_COEFFS;
    const std::int16_t* Cr = Cb + RFX_COEFFS;
    // Each run of covered pixels is converted straight into the image.
    for (std::size_t y = 0; y < TILE; ++y) {
        std::uint64_t row = mask[y];
        std::uint8_t* dst = row ? image.row(std::size_t(job.ty + (long long)y)) : nullptr;
        while (row) {
            const unsigned x = unsigned(std::countr_zero(row));
            const unsigned n = unsigned(std::countr_one(row >> x));
            const std::size_t at = y * TILE + x;
            k.to_rgba(Y + at, Cb + at, Cr + at, dst + 4 * std::size_t(job.tx + x), n);
            row &= ~bits(x, x + n);
        }
    }
}

}  // namespace rdp::codecs
