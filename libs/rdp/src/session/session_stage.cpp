// The active stage. Drawing updates are merged into one ImageChanged until an output of
// another kind follows, so a PDU of many bitmap rectangles costs the host one frame while the
// order of outputs stays the order of the updates.

#include "rdp/session/session_stage.hpp"

// g++ 12 reports moves of the output variant's members as reads of uninitialized memory.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <optional>

#include "errors/try.hpp"
#include "rdp/codecs/capabilities.hpp"
#include "rdp/codecs/remotefx.hpp"
#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"
#include "rdp/pdu/error_info.hpp"
#include "rdp/pdu/fastpath.hpp"
#include "rdp/pdu/mcs.hpp"
#include "rdp/pdu/pointer.hpp"
#include "rdp/pdu/share.hpp"
#include "rdp/pdu/update.hpp"
#include "session/input.hpp"

namespace rdp {
namespace {

using Outputs = std::vector<SessionOutput>;

// Without a server-announced bound, a reassembled fast-path update may grow to this.
constexpr std::size_t DEFAULT_REASSEMBLY_LIMIT = 16u << 20;

// Sent as the ultimatum reason, and used for the termination text, when the client leaves after a
// denied shutdown.
constexpr std::uint8_t RN_USER_REQUESTED = 3;

// Example: index 0x20 has r = 1, giving red 1 * 255 / 7 = 36 and pixel 0xFF000024; index 0xFF is
// opaque white. Red is in the low byte and alpha in the top byte.
codecs::Palette initial_palette() {
    // Until the server sends a palette, 8 bpp indices read as 3-3-2 RGB.
    codecs::Palette p{};
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned r = (i >> 5) & 7, g = (i >> 2) & 7, b = i & 3;
        p[i] = (r * 255 / 7) | ((g * 255 / 7) << 8) | ((b * 255 / 3) << 16) | 0xFF000000u;
    }
    return p;
}

// Collects the outputs of one call. Drawn rectangles merge into one pending bounding box, which
// becomes an ImageChanged just before any other output and at flush, so outputs keep their order.
class Sink {
public:
    explicit Sink(Outputs& out) : out_(out) {}
    // Empty rectangles are dropped. Example: (0,0)-(10,10) followed by (20,5)-(30,8) leaves a
    // pending box of (0,0)-(30,10).
    void drawn(codecs::Rect r) {
        if (r.empty()) return;
        if (!dirty_) {
            dirty_ = r;
            return;
        }
        dirty_->left = std::min(dirty_->left, r.left);
        dirty_->top = std::min(dirty_->top, r.top);
        dirty_->right = std::max(dirty_->right, r.right);
        dirty_->bottom = std::max(dirty_->bottom, r.bottom);
    }
    // Flushing first places a cursor change or termination after the drawing that came before it.
    void push(SessionOutput o) {
        flush();
        out_.push_back(std::move(o));
    }
    void flush() {
        if (dirty_) out_.push_back(ImageChanged{*dirty_});
        dirty_.reset();
    }
    // True when the latest output is a Terminated; fastpath stops handling updates once this
    // holds.
    bool terminated() const {
        return !out_.empty() && std::holds_alternative<Terminated>(out_.back());
    }

private:
    Outputs& out_;
    std::optional<codecs::Rect> dirty_;
};

}  // namespace

struct SessionStage::State {
    ConnectionResult conn;
    pdu::ShareContext share;
    codecs::Palette palette = initial_palette();
    codecs::InterleavedDecoder interleaved;
    codecs::PlanarDecoder planar;
    codecs::RemoteFxDecoder remotefx;
    // The partial fast-path fragment sequence outlives a single process_pdu call: its bytes, its
    // update code, and whether one is open.
    std::vector<std::uint8_t> fragments;
    std::uint8_t fragment_code = 0;
    bool in_fragment = false;
    // Grows on demand, up to POINTER_CACHE_SIZE slots. An empty optional marks a slot the server
    // never filled.
    std::vector<std::optional<PointerBitmap>> pointer_cache;
    std::string error_reason;  // from the last Set Error Info that named an error
    // Set by request_shutdown; a Shutdown Denied is acted on only when it is set.
    bool shutdown_requested = false;
    std::uint16_t pointer_x = 0, pointer_y = 0;

    StackResult<void> fastpath(DesktopImage& img, std::span<const std::uint8_t> bytes, Sink& sink);
    StackResult<void> slowpath(DesktopImage& img, std::span<const std::uint8_t> bytes, Sink& sink);
    StackResult<void> fastpath_update(DesktopImage& img, std::uint8_t code,
                                      std::span<const std::uint8_t> data, Sink& sink);
    StackResult<void> share_data(DesktopImage& img, const pdu::ShareDataHeader& hdr,
                                 std::span<const std::uint8_t> body, Sink& sink);
    StackResult<void> bitmaps(DesktopImage& img, std::span<const std::uint8_t> data, Sink& sink);
    StackResult<void> surface_commands(DesktopImage& img, std::span<const std::uint8_t> data,
                                       Sink& sink);
    void pointer(pdu::PointerUpdate update, Sink& sink);
    void terminate(std::string reason, Sink& sink) { sink.push(Terminated{std::move(reason)}); }
};

// The ShareContext (user channel, I/O channel, share id) addresses every slow-path PDU this stage
// builds.
SessionStage::SessionStage(const ConnectionResult& connection) : s_(std::make_unique<State>()) {
    s_->conn = connection;
    s_->share = pdu::ShareContext{connection.user_channel_id, connection.io_channel_id,
                                  connection.share_id};
}
// Defaulted here, where State is a complete type, as std::unique_ptr's deleter requires.
SessionStage::~SessionStage() = default;
SessionStage::SessionStage(SessionStage&&) noexcept = default;
SessionStage& SessionStage::operator=(SessionStage&&) noexcept = default;

void SessionStage::record_pointer_position(std::uint16_t x, std::uint16_t y) noexcept {
    s_->pointer_x = x;
    s_->pointer_y = y;
}

StackResult<Outputs> SessionStage::process_pdu(DesktopImage& image, pdu::Action action,
                                               std::span<const std::uint8_t> bytes) {
    Outputs out;
    Sink sink(out);
    // On failure TRY returns the error, and the outputs gathered so far are dropped.
    TRY(action == pdu::Action::fastpath ? s_->fastpath(image, bytes, sink)
                                        : s_->slowpath(image, bytes, sink));
    // Emits the ImageChanged still pending from the last drawing.
    sink.flush();
    return out;
}

StackResult<Outputs> SessionStage::process_input(DesktopImage&,
                                                 std::span<const InputEvent> events) {
    // An empty list fails with an encode error instead of producing an empty PDU.
    if (events.empty())
        return stack_fail("input", StackErrorKind::encode, {}, errors::Error("no input events"));
    Outputs out;
    // A fast-path input PDU holds at most 255 events; longer lists take several PDUs.
    for (std::size_t at = 0; at < events.size(); at += 255) {
        // Example: 600 events give parts of 255, 255 and 90, which become three ServerBytes.
        auto part = events.subspan(at, std::min<std::size_t>(255, events.size() - at));
        out.push_back(ServerBytes{s_->conn.fastpath_input
                                      ? session::encode_fastpath_input(part)
                                      : session::encode_slowpath_input(s_->share, part)});
    }
    return out;
}

StackResult<Outputs> SessionStage::request_shutdown() {
    // A later Shutdown Denied then makes share_data end the session from the client side.
    s_->shutdown_requested = true;
    Outputs out;
    out.push_back(ServerBytes{
        pdu::encode_client_share_data(s_->share, pdu::pdu_type2::SHUTDOWN_REQUEST, {})});
    return out;
}

StackResult<void> SessionStage::State::fastpath(DesktopImage& img,
                                                std::span<const std::uint8_t> bytes, Sink& sink) {
    auto updates = TRY(pdu::decode_fastpath_output(bytes));
    // A zero max_multifragment_size means the server gave no bound, so 16 MiB applies.
    const std::size_t limit = conn.max_multifragment_size ? conn.max_multifragment_size
                                                          : DEFAULT_REASSEMBLY_LIMIT;
    for (const pdu::FastPathUpdate& u : updates) {
        // Updates after a termination in the same PDU are ignored.
        if (sink.terminated()) break;
        using pdu::Fragmentation;
        if (u.fragmentation == Fragmentation::single) {
            // A complete update may not interrupt an open fragment sequence.
            if (in_fragment)
                return pdu::decode_error("fast-path output", "fragment sequence broken");
            if (auto r = fastpath_update(img, u.code, u.data, sink); !r) return r;
            continue;
        }
        // A first fragment opens a sequence and records its code; a second first fragment while
        // one is open is an error.
        if (u.fragmentation == Fragmentation::first) {
            if (in_fragment)
                return pdu::decode_error("fast-path output", "fragment sequence broken");
            in_fragment = true;
            fragment_code = u.code;
            fragments.clear();
        } else if (!in_fragment || u.code != fragment_code) {
            in_fragment = false;
            return pdu::decode_error("fast-path output", "fragment sequence broken");
        }
        // The check comes before the append, so the buffer never exceeds the limit.
        if (fragments.size() + u.data.size() > limit) {
            in_fragment = false;
            fragments.clear();
            return pdu::decode_error("fast-path output", "reassembled update too large");
        }
        fragments.insert(fragments.end(), u.data.begin(), u.data.end());
        if (u.fragmentation == Fragmentation::last) {
            in_fragment = false;
            // The bytes are moved out so fastpath_update reads one contiguous update; the
            // moved-from buffer is cleared to a known empty state.
            std::vector<std::uint8_t> whole = std::move(fragments);
            fragments.clear();
            if (auto r = fastpath_update(img, u.code, whole, sink); !r) return r;
            // Keep the buffer's capacity for the next sequence.
            fragments = std::move(whole);
            fragments.clear();
        }
    }
    return {};
}

StackResult<void> SessionStage::State::fastpath_update(DesktopImage& img, std::uint8_t code,
                                                       std::span<const std::uint8_t> data,
                                                       Sink& sink) {
    namespace fu = pdu::fastpath_update;
    // A palette update replaces the palette that later 8 bpp bitmaps and colour pointers are read
    // with.
    switch (code) {
        case fu::BITMAP: return bitmaps(img, data, sink);
        case fu::PALETTE: return pdu::decode_palette_update(data, palette);
        case fu::SURFCMDS: return surface_commands(img, data, sink);
        case fu::PTR_NULL:
        case fu::PTR_DEFAULT:
        case fu::PTR_POSITION:
        case fu::COLOR:
        case fu::POINTER:
        case fu::LARGE_POINTER:
        case fu::CACHED:
            pointer(TRY(pdu::decode_fastpath_pointer(code, data, palette)), sink);
            return {};
        default:
            // Orders (never advertised), synchronize, and codes this client does not know.
            return {};
    }
}

StackResult<void> SessionStage::State::bitmaps(DesktopImage& img,
                                               std::span<const std::uint8_t> data, Sink& sink) {
    auto rects = TRY(pdu::decode_bitmap_update(data));
    for (const pdu::BitmapData& b : rects) {
        // A rectangle whose destination edges are inverted is skipped.
        if (b.dest_right < b.dest_left || b.dest_bottom < b.dest_top) continue;
        // Destination edges are inclusive. Example: width 64 with dest_left 0 and dest_right 49
        // draws min(64, 50) = 50 columns.
        const codecs::Placement at{
            b.dest_left, b.dest_top,
            std::min<std::uint32_t>(b.width, std::uint32_t(b.dest_right - b.dest_left) + 1),
            std::min<std::uint32_t>(b.height, std::uint32_t(b.dest_bottom - b.dest_top) + 1)};
        // Rejected before the depth is narrowed to 8 bits.
        if (b.bpp > 32) return pdu::decode_error("bitmap update", "unsupported colour depth");
        const auto bpp = static_cast<std::uint8_t>(b.bpp);
        StackResult<void> r;
        // Uncompressed data is drawn raw; compressed 32 bpp goes to the planar decoder, and any
        // other depth to the interleaved RLE decoder.
        if (!b.compressed()) {
            r = codecs::draw_raw(img, b.data, b.width, b.height, bpp, palette, at);
        } else if (bpp == 32) {
            r = planar.decode(img, b.data, b.width, b.height, at);
        } else {
            r = interleaved.decode(img, b.data, b.width, b.height, bpp, palette, at);
        }
        if (!r) return r;
        // Only the part that landed inside the image is reported as changed.
        sink.drawn(codecs::clip_to_image(img, at));
    }
    return {};
}

StackResult<void> SessionStage::State::surface_commands(DesktopImage& img,
                                                        std::span<const std::uint8_t> data,
                                                        Sink& sink) {
    auto cmds = TRY(pdu::decode_surface_commands(data));
    for (const pdu::SurfaceBits& s : cmds) {
        // The nonzero test keeps codec id 0 meaning raw pixels even when the connection's RemoteFX
        // id is 0.
        if (s.codec_id != 0 && s.codec_id == conn.remotefx_codec_id) {
            // The RemoteFX decoder returns the rectangle it drew.
            auto drawn = TRY(remotefx.decode(img, s.data, s.dest_left, s.dest_top));
            sink.drawn(drawn);
        } else if (s.codec_id == 0) {
            if (s.bpp != 32) return pdu::decode_error("surface bits", "unsupported colour depth");
            // Rows come last first, as in bitmap updates: Weston's RDP backend, which sends
            // these, shows its screen upside down otherwise.
            const codecs::Placement at{s.dest_left, s.dest_top, s.width, s.height};
            if (auto r = codecs::draw_raw(img, s.data, s.width, s.height, 32, palette, at); !r)
                return r;
            sink.drawn(codecs::clip_to_image(img, at));
        } else {
            return pdu::decode_error("surface bits", "unsupported codec id");
        }
    }
    return {};
}

void SessionStage::State::pointer(pdu::PointerUpdate update, Sink& sink) {
    if (std::holds_alternative<pdu::PointerHidden>(update)) {
        sink.push(CursorToHidden{});
    } else if (std::holds_alternative<pdu::PointerDefault>(update)) {
        sink.push(CursorToDefault{});
    } else if (auto* p = std::get_if<pdu::PointerPosition>(&update)) {
        sink.push(CursorMoved{p->x, p->y});
    } else if (auto* c = std::get_if<pdu::PointerCached>(&update)) {
        // A cache entry the server never filled has no shape to show; the pointer stays as
        // it is.
        if (c->cache_index < pointer_cache.size() && pointer_cache[c->cache_index])
            sink.push(CursorShape{*pointer_cache[c->cache_index]});
    } else if (auto* attr = std::get_if<pdu::PointerAttribute>(&update)) {
        // An index past the cache the client announced is shown but not kept: no later
        // cached pointer update can name it.
        if (attr->cache_index < codecs::POINTER_CACHE_SIZE) {
            // Example: index 5 on an empty cache makes six slots, and slots 0 to 4 stay empty.
            if (pointer_cache.size() <= attr->cache_index)
                pointer_cache.resize(attr->cache_index + 1);
            // Copied into the cache before the bitmap is moved into the output below.
            pointer_cache[attr->cache_index] = attr->bitmap;
        }
        sink.push(CursorShape{std::move(attr->bitmap)});
    }
}

StackResult<void> SessionStage::State::slowpath(DesktopImage& img,
                                                std::span<const std::uint8_t> bytes, Sink& sink) {
    auto domain = TRY(pdu::decode_domain_pdu(bytes));
    if (auto* ultimatum = std::get_if<pdu::DisconnectProviderUltimatum>(&domain)) {
        // A Set Error Info before the ultimatum says better why the server ended the session.
        terminate(error_reason.empty() ? pdu::disconnect_reason_text(ultimatum->reason)
                                       : error_reason,
                  sink);
        return {};
    }
    const auto* sd = std::get_if<pdu::SendData>(&domain);
    // Any other domain PDU, or a send data request, is an error in this stage.
    if (!sd || !sd->indication) return pdu::decode_error("MCS", "expected a send data indication");
    if (sd->channel_id != conn.io_channel_id) return {};  // no virtual channel is joined for use
    auto share = TRY(pdu::decode_share_pdu(sd->data));
    // Flow PDUs change nothing here.
    if (share.flow) return {};
    switch (share.control.pdu_type) {
        case pdu::ShareControlPduType::deactivate_all: sink.push(DeactivateAll{}); return {};
        case pdu::ShareControlPduType::data: return share_data(img, *share.data, share.body, sink);
        default:
            // A demand active of a reactivation: the caller runs no reactivation.
            return {};
    }
}

StackResult<void> SessionStage::State::share_data(DesktopImage& img,
                                                  const pdu::ShareDataHeader& hdr,
                                                  std::span<const std::uint8_t> body, Sink& sink) {
    namespace t2 = pdu::pdu_type2;
    pdu::Reader r(body);
    switch (hdr.pdu_type2) {
        case t2::UPDATE: {
            // The type is only read to choose a decoder; each decoder gets the whole body, type
            // included.
            std::uint16_t type = 0;
            if (!r.u16le(type)) return pdu::truncated("update");
            if (type == pdu::UPDATETYPE_BITMAP) return bitmaps(img, body, sink);
            if (type == pdu::UPDATETYPE_PALETTE) return pdu::decode_palette_update(body, palette);
            return {};  // orders (never advertised) and synchronize
        }
        case t2::POINTER: pointer(TRY(pdu::decode_pointer_pdu(body, palette)), sink); return {};
        case t2::SET_ERROR_INFO: {
            std::uint32_t code = 0;
            if (!r.u32le(code)) return pdu::truncated("set error info");
            // A zero code names no error and neither records a reason nor ends the session.
            if (code == pdu::ERRINFO_NONE) return {};
            // The server disconnects right after it: the session ends here, and an ultimatum
            // that may still follow reports the same reason.
            error_reason = pdu::error_info_reason(code);
            terminate(error_reason, sink);
            return {};
        }
        case t2::SHUTDOWN_DENIED:
            // The server (or its user) declined our shutdown request: leave anyway.
            if (shutdown_requested) {
                sink.push(ServerBytes{
                    pdu::encode_domain_pdu(pdu::DisconnectProviderUltimatum{RN_USER_REQUESTED})});
                terminate(pdu::disconnect_reason_text(RN_USER_REQUESTED), sink);
            }
            return {};
        default:
            // Save session info (logon notices), synchronize, control, font map, keyboard
            // indicators, sounds, monitor layout, status and others change nothing here.
            return {};
    }
}

}  // namespace rdp
