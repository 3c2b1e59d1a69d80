#include "rdp/pdu/gcc.hpp"

#include <algorithm>

#include "per.hpp"
#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"
#include "text.hpp"

namespace rdp::pdu {

namespace {

constexpr std::uint16_t CS_CORE = 0xC001;
constexpr std::uint16_t CS_SECURITY = 0xC002;
constexpr std::uint16_t CS_NET = 0xC003;
constexpr std::uint16_t CS_CLUSTER = 0xC004;
constexpr std::uint16_t SC_CORE = 0x0C01;
constexpr std::uint16_t SC_SECURITY = 0x0C02;
constexpr std::uint16_t SC_NET = 0x0C03;
constexpr std::uint16_t SC_MCS_MSGCHANNEL = 0x0C04;

// T.124 object identifier { 0 0 20 124 0 1 } behind the key choice and its length.
constexpr std::uint8_t T124_KEY[] = {0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01};
// ConnectGCCPDU conferenceCreateRequest up to its user data: conference name "1", the user
// data set with one h221 non-standard key "Duca".
constexpr std::uint8_t CREATE_REQUEST[] = {0x00, 0x08, 0x00, 0x10, 0x00, 0x01,
                                           0xC0, 0x00, 0x44, 0x75, 0x63, 0x61};
// conferenceCreateResponse: node id, tag 1, result success, one user data item "McDn".
constexpr std::uint8_t CREATE_RESPONSE[] = {0x14, 0x76, 0x0A, 0x01, 0x01, 0x00, 0x01,
                                            0xC0, 0x00, 0x4D, 0x63, 0x44, 0x6E};

std::size_t begin_block(Writer& w, std::uint16_t type) {
    w.u16le(type).u16le(0);
    return w.size() - 4;
}
void end_block(Writer& w, std::size_t at) {
    w.put_u16le_at(at + 2, static_cast<std::uint16_t>(w.size() - at));
}

std::vector<std::uint8_t> wrap_gcc(std::span<const std::uint8_t> head,
                                   const std::vector<std::uint8_t>& blocks) {
    std::vector<std::uint8_t> body;
    Writer b(body);
    b.bytes(head);
    per::write_length(b, blocks.size());
    b.bytes(blocks);
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.bytes(T124_KEY);
    per::write_length(w, body.size());
    w.bytes(body);
    return out;
}

// Each block: type, length (header included), body. Calls f(type, body) for each.
template <class F>
StackResult<void> for_each_block(std::span<const std::uint8_t> data, std::string_view name, F f) {
    Reader r(data);
    while (!r.empty()) {
        std::uint16_t type = 0, length = 0;
        if (!r.u16le(type) || !r.u16le(length)) return truncated(name);
        if (length < 4) return decode_error(name, "invalid data block length");
        std::span<const std::uint8_t> body;
        if (!r.bytes(length - 4u, body)) return truncated(name);
        auto res = f(type, body);
        if (!res) return res;
    }
    return {};
}

void write_core(Writer& w, const ClientCoreData& c) {
    const auto at = begin_block(w, CS_CORE);
    w.u32le(c.version).u16le(c.desktop_width).u16le(c.desktop_height);
    w.u16le(c.color_depth).u16le(c.sas_sequence).u32le(c.keyboard_layout).u32le(c.client_build);
    text::write_utf16_fixed(w, c.client_name, 32);
    w.u32le(c.keyboard_type).u32le(c.keyboard_subtype).u32le(c.keyboard_function_keys);
    text::write_utf16_fixed(w, c.ime_file_name, 64);
    w.u16le(c.post_beta2_color_depth).u16le(c.client_product_id).u32le(c.serial_number);
    w.u16le(c.high_color_depth).u16le(c.supported_color_depths).u16le(c.early_capability_flags);
    text::write_utf16_fixed(w, c.dig_product_id, 64);
    w.u8(c.connection_type).u8(0).u32le(c.server_selected_protocol);
    if (c.desktop_scale_factor != 0) {
        w.u32le(0).u32le(0).u16le(0).u32le(c.desktop_scale_factor).u32le(c.device_scale_factor);
    }
    end_block(w, at);
}

StackResult<void> read_core(std::span<const std::uint8_t> body, ClientCoreData& c) {
    constexpr std::string_view name = "client core data";
    Reader r(body);
    std::span<const std::uint8_t> s;
    if (!r.u32le(c.version) || !r.u16le(c.desktop_width) || !r.u16le(c.desktop_height) ||
        !r.u16le(c.color_depth) || !r.u16le(c.sas_sequence) || !r.u32le(c.keyboard_layout) ||
        !r.u32le(c.client_build) || !r.bytes(32, s))
        return truncated(name);
    c.client_name = text::read_utf16(s);
    if (!r.u32le(c.keyboard_type) || !r.u32le(c.keyboard_subtype) ||
        !r.u32le(c.keyboard_function_keys) || !r.bytes(64, s))
        return truncated(name);
    c.ime_file_name = text::read_utf16(s);
    // The rest is optional, field by field.
    if (!r.u16le(c.post_beta2_color_depth)) return {};
    if (!r.u16le(c.client_product_id)) return {};
    if (!r.u32le(c.serial_number)) return {};
    if (!r.u16le(c.high_color_depth)) return {};
    if (!r.u16le(c.supported_color_depths)) return {};
    if (!r.u16le(c.early_capability_flags)) return {};
    if (!r.bytes(64, s)) return {};
    c.dig_product_id = text::read_utf16(s);
    std::uint8_t pad = 0;
    if (!r.u8(c.connection_type) || !r.u8(pad)) return {};
    if (!r.u32le(c.server_selected_protocol)) return {};
    std::uint32_t phys = 0;
    std::uint16_t orientation = 0;
    if (r.u32le(phys) && r.u32le(phys) && r.u16le(orientation)) {
        r.u32le(c.desktop_scale_factor);
        r.u32le(c.device_scale_factor);
    }
    return {};
}

// Skips the PER-encoded GCC wrapping up to the data blocks; `head` is the fixed part expected.
StackResult<std::span<const std::uint8_t>> open_gcc(std::span<const std::uint8_t> data,
                                                    bool response, std::string_view name) {
    Reader r(data);
    std::uint8_t choice = 0, oid_len = 0;
    if (!r.u8(choice) || !r.u8(oid_len)) return truncated(name);
    if (choice != 0 || oid_len != 5) return decode_error(name, "invalid T.124 key");
    std::span<const std::uint8_t> oid;
    if (!r.bytes(5, oid)) return truncated(name);
    if (!std::equal(oid.begin(), oid.end(), T124_KEY + 2))
        return decode_error(name, "invalid T.124 key");
    std::size_t connect_len = 0;
    if (!per::read_length(r, connect_len)) return truncated(name);
    if (connect_len > r.remaining()) return truncated(name);
    if (!response) {
        std::span<const std::uint8_t> head;
        if (!r.bytes(sizeof CREATE_REQUEST, head)) return truncated(name);
        if (!std::equal(head.begin(), head.end(), CREATE_REQUEST))
            return decode_error(name, "unexpected conference create request");
    } else {
        // choice, node id, tag (length and value), result, user data count, h221 choice,
        // key length and key.
        std::uint8_t pdu_choice = 0, tag_len = 0, result = 0, count = 0, h221 = 0, key_len = 0;
        std::uint16_t node = 0;
        if (!r.u8(pdu_choice) || !r.u16be(node) || !r.u8(tag_len) || !r.skip(tag_len) ||
            !r.u8(result) || !r.u8(count) || !r.u8(h221) || !r.u8(key_len) ||
            !r.skip(std::size_t(key_len) + 4))
            return truncated(name);
        if (pdu_choice != 0x14) return decode_error(name, "not a conference create response");
        if (result != 0) return decode_error(name, "conference create failed");
    }
    std::size_t user_len = 0;
    if (!per::read_length(r, user_len)) return truncated(name);
    std::span<const std::uint8_t> blocks;
    if (!r.bytes(user_len, blocks)) return truncated(name);
    return blocks;
}

}  // namespace

std::vector<std::uint8_t> encode_conference_create_request(const ClientGccBlocks& b) {
    std::vector<std::uint8_t> blocks;
    Writer w(blocks);
    write_core(w, b.core);
    if (b.cluster) {
        const auto at = begin_block(w, CS_CLUSTER);
        w.u32le(b.cluster->flags).u32le(b.cluster->redirected_session_id);
        end_block(w, at);
    }
    {
        const auto at = begin_block(w, CS_SECURITY);
        w.u32le(b.security.encryption_methods).u32le(b.security.ext_encryption_methods);
        end_block(w, at);
    }
    {
        const auto at = begin_block(w, CS_NET);
        w.u32le(static_cast<std::uint32_t>(b.network.channels.size()));
        for (const auto& ch : b.network.channels) {
            w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(ch.name.data()), 8));
            w.u32le(ch.options);
        }
        end_block(w, at);
    }
    return wrap_gcc(CREATE_REQUEST, blocks);
}

StackResult<ClientGccBlocks> decode_conference_create_request(std::span<const std::uint8_t> data) {
    constexpr std::string_view name = "GCC conference create request";
    auto blocks = TRY(open_gcc(data, false, name));
    ClientGccBlocks out;
    bool core = false;
    TRY(for_each_block(blocks, name, [&](std::uint16_t type, auto body) -> StackResult<void> {
        Reader r(body);
        switch (type) {
            case CS_CORE: core = true; return read_core(body, out.core);
            case CS_SECURITY:
                if (!r.u32le(out.security.encryption_methods)) return truncated(name);
                r.u32le(out.security.ext_encryption_methods);
                return {};
            case CS_NET: {
                std::uint32_t count = 0;
                if (!r.u32le(count)) return truncated(name);
                if (count > 31) return decode_error(name, "too many channels");
                for (std::uint32_t i = 0; i < count; ++i) {
                    ChannelDef ch;
                    std::span<const std::uint8_t> n;
                    if (!r.bytes(8, n) || !r.u32le(ch.options)) return truncated(name);
                    std::copy(n.begin(), n.end(), ch.name.begin());
                    out.network.channels.push_back(ch);
                }
                return {};
            }
            case CS_CLUSTER: {
                ClientClusterData c;
                if (!r.u32le(c.flags) || !r.u32le(c.redirected_session_id)) return truncated(name);
                out.cluster = c;
                return {};
            }
            default: return {};
        }
    }));
    if (!core) return decode_error(name, "client core data missing");
    return out;
}

std::vector<std::uint8_t> encode_conference_create_response(const ServerGccBlocks& b) {
    std::vector<std::uint8_t> blocks;
    Writer w(blocks);
    {
        const auto at = begin_block(w, SC_CORE);
        w.u32le(b.core.version);
        if (b.core.client_requested_protocols) {
            w.u32le(*b.core.client_requested_protocols);
            if (b.core.early_capability_flags) w.u32le(*b.core.early_capability_flags);
        }
        end_block(w, at);
    }
    {
        const auto at = begin_block(w, SC_SECURITY);
        w.u32le(b.security.encryption_method).u32le(b.security.encryption_level);
        if (b.security.encryption_level != 0) {
            w.u32le(static_cast<std::uint32_t>(b.security.server_random.size()));
            w.u32le(static_cast<std::uint32_t>(b.security.server_certificate.size()));
            w.bytes(b.security.server_random).bytes(b.security.server_certificate);
        }
        end_block(w, at);
    }
    {
        const auto at = begin_block(w, SC_NET);
        w.u16le(b.network.io_channel_id);
        w.u16le(static_cast<std::uint16_t>(b.network.channel_ids.size()));
        for (auto id : b.network.channel_ids) w.u16le(id);
        if (b.network.channel_ids.size() % 2) w.u16le(0);
        end_block(w, at);
    }
    if (b.message_channel_id) {
        const auto at = begin_block(w, SC_MCS_MSGCHANNEL);
        w.u16le(*b.message_channel_id);
        end_block(w, at);
    }
    return wrap_gcc(CREATE_RESPONSE, blocks);
}

StackResult<ServerGccBlocks> decode_conference_create_response(std::span<const std::uint8_t> data) {
    constexpr std::string_view name = "GCC conference create response";
    auto blocks = TRY(open_gcc(data, true, name));
    ServerGccBlocks out;
    bool core = false, security = false, net = false;
    TRY(for_each_block(blocks, name, [&](std::uint16_t type, auto body) -> StackResult<void> {
        Reader r(body);
        switch (type) {
            case SC_CORE: {
                core = true;
                if (!r.u32le(out.core.version)) return truncated("server core data");
                std::uint32_t v = 0;
                if (r.u32le(v)) out.core.client_requested_protocols = v;
                if (r.u32le(v)) out.core.early_capability_flags = v;
                return {};
            }
            case SC_SECURITY: {
                security = true;
                auto& s = out.security;
                if (!r.u32le(s.encryption_method) || !r.u32le(s.encryption_level))
                    return truncated("server security data");
                if (r.empty()) return {};
                std::uint32_t random_len = 0, cert_len = 0;
                std::span<const std::uint8_t> random, cert;
                if (!r.u32le(random_len) || !r.u32le(cert_len) || !r.bytes(random_len, random) ||
                    !r.bytes(cert_len, cert))
                    return truncated("server security data");
                s.server_random.assign(random.begin(), random.end());
                s.server_certificate.assign(cert.begin(), cert.end());
                return {};
            }
            case SC_NET: {
                net = true;
                std::uint16_t count = 0;
                if (!r.u16le(out.network.io_channel_id) || !r.u16le(count))
                    return truncated("server network data");
                for (std::uint16_t i = 0; i < count; ++i) {
                    std::uint16_t id = 0;
                    if (!r.u16le(id)) return truncated("server network data");
                    out.network.channel_ids.push_back(id);
                }
                return {};
            }
            case SC_MCS_MSGCHANNEL: {
                std::uint16_t id = 0;
                if (!r.u16le(id)) return truncated("server message channel data");
                out.message_channel_id = id;
                return {};
            }
            default: return {};
        }
    }));
    if (!core) return decode_error(name, "server core data missing");
    if (!security) return decode_error(name, "server security data missing");
    if (!net) return decode_error(name, "server network data missing");
    return out;
}

}  // namespace rdp::pdu
