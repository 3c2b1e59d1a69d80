/*
 * Encodes and decodes the MCS layer, and wraps every result in an X.224 data frame through
 * encode_x224_data and decode_x224_data. Connect initial and connect response are BER structures
 * under application tags 101 and 102, each holding domain parameter sequences and an opaque
 * user-data octet string. Domain PDUs use a packed form: the first byte holds the choice in its
 * top six bits, and its low two bits hold per-choice flags or result bits. User ids appear on the
 * wire as offsets from MCS_BASE_CHANNEL_ID and are converted on both sides.
 */
#include "rdp/pdu/mcs.hpp"

#include "per.hpp"
#include "rdp/pdu/decode.hpp"
#include "rdp/pdu/x224.hpp"

namespace rdp::pdu {

namespace {

constexpr std::uint8_t CONNECT_INITIAL = 101;
constexpr std::uint8_t CONNECT_RESPONSE = 102;

// Choice indices, each shifted left by 2 to form the head byte; for example, send_data_request 25
// becomes 0x64, and the decoder recovers the choice with head >> 2.
enum DomainChoice : std::uint8_t {
    erect_domain_request = 1,
    disconnect_provider_ultimatum = 8,
    attach_user_request = 10,
    attach_user_confirm = 11,
    channel_join_request = 14,
    channel_join_confirm = 15,
    send_data_request = 25,
    send_data_indication = 26,
};

// Writes the eight parameters as BER integers inside one sequence, which ber::end closes using the
// marker returned by ber::begin.
void write_parameters(Writer& w, const DomainParameters& p) {
    const auto at = ber::begin(w, ber::TAG_SEQUENCE);
    for (std::uint32_t v : {p.max_channel_ids, p.max_user_ids, p.max_token_ids, p.num_priorities,
                            p.min_throughput, p.max_height, p.max_mcs_pdu_size, p.protocol_version})
        ber::write_integer(w, v);
    ber::end(w, at);
}

// Reads the eight integers from a sub-reader limited to the sequence length, in the same order
// write_parameters uses; extra bytes in the sequence are skipped along with it.
bool read_parameters(Reader& r, DomainParameters& p) {
    std::size_t n = 0;
    if (!ber::read_tag(r, ber::TAG_SEQUENCE, n)) return false;
    std::span<const std::uint8_t> body;
    r.bytes(n, body);
    Reader b(body);
    for (std::uint32_t* v :
         {&p.max_channel_ids, &p.max_user_ids, &p.max_token_ids, &p.num_priorities,
          &p.min_throughput, &p.max_height, &p.max_mcs_pdu_size, &p.protocol_version})
        if (!ber::read_integer(b, *v)) return false;
    return true;
}

// Reads one BER octet string of the declared length and copies its bytes into out.
bool read_octet_string(Reader& r, std::vector<std::uint8_t>& out) {
    std::size_t n = 0;
    if (!ber::read_tag(r, ber::TAG_OCTET_STRING, n)) return false;
    std::span<const std::uint8_t> b;
    r.bytes(n, b);
    out.assign(b.begin(), b.end());
    return true;
}

std::vector<std::uint8_t> wrap(const std::vector<std::uint8_t>& mcs) {
    return encode_x224_data(mcs);
}

// The attach user and channel join confirms carry their 4-bit Result straight behind the
// choice and the optional-field bit: its high bit ends the first byte, its low three bits
// open the second, and padding fills the rest of that byte.
void write_head_and_result(Writer& w, std::uint8_t head, std::uint8_t result) {
    w.u8(static_cast<std::uint8_t>(head | ((result >> 3) & 0x01)));
    w.u8(static_cast<std::uint8_t>((result & 0x07) << 5));
}
// Reverses write_head_and_result: result 9 is written as head | 1 and a second byte of 0x20, and
// it reads back as (1 << 3) | (0x20 >> 5) = 9.
std::uint8_t read_result(std::uint8_t head, std::uint8_t second) {
    return static_cast<std::uint8_t>(((head & 0x01) << 3) | (second >> 5));
}

// Writes a byte count of 1, 2 or 4 followed by the value big-endian; for example, 300 becomes 02
// 01 2C.
void write_per_integer(Writer& w, std::uint32_t v) {
    if (v <= 0xFF) {
        w.u8(1).u8(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
        w.u8(2).u16be(static_cast<std::uint16_t>(v));
    } else {
        w.u8(4).u32be(v);
    }
}
// Accepts any count from 1 to 4, including 3, and builds the value big-endian; a count of zero or
// above 4 fails.
bool read_per_integer(Reader& r, std::uint32_t& v) {
    std::uint8_t n = 0;
    if (!r.u8(n) || n == 0 || n > 4) return false;
    v = 0;
    for (std::uint8_t i = 0; i < n; ++i) {
        std::uint8_t b = 0;
        if (!r.u8(b)) return false;
        v = (v << 8) | b;
    }
    return true;
}

// Converts the wire offset back to a user id and fails when adding the base would overflow 16
// bits.
bool read_user_id(Reader& r, std::uint16_t& id) {
    std::uint16_t raw = 0;
    if (!r.u16be(raw)) return false;
    if (raw > 0xFFFF - MCS_BASE_CHANNEL_ID) return false;
    id = static_cast<std::uint16_t>(raw + MCS_BASE_CHANNEL_ID);
    return true;
}
std::uint16_t user_offset(std::uint16_t id) {
    return static_cast<std::uint16_t>(id - MCS_BASE_CHANNEL_ID);
}

}  // namespace

// Gives text for ultimatum reasons 0 to 4; any other value gets a generic text.
const char* disconnect_reason_text(std::uint8_t reason) {
    switch (reason) {
        case 0: return "domain disconnected";
        case 1: return "server initiated disconnect";
        case 2: return "token purged";
        case 3: return "user initiated disconnect";
        case 4: return "channel purged";
        default: return "unknown disconnect reason";
    }
}

// Writes a one-byte selector of value 1 for both domain selectors, an upward flag of TRUE, three
// parameter sets and the user data, then wraps the result in X.224.
std::vector<std::uint8_t> encode_connect_initial(const ConnectInitial& ci) {
    std::vector<std::uint8_t> mcs;
    Writer w(mcs);
    const auto at = ber::begin_application(w, CONNECT_INITIAL);
    const std::uint8_t selector = 1;
    ber::write_octet_string(w, std::span(&selector, 1));  // calling domain selector
    ber::write_octet_string(w, std::span(&selector, 1));  // called domain selector
    w.u8(ber::TAG_BOOLEAN).u8(1).u8(0xFF);                // upward flag
    write_parameters(w, ci.target);
    write_parameters(w, ci.minimum);
    write_parameters(w, ci.maximum);
    ber::write_octet_string(w, ci.user_data);
    ber::end(w, at);
    return wrap(mcs);
}

// Both selectors are read into the same vector and discarded, and the upward flag is read but not
// kept; the flag's length must be exactly 1.
StackResult<ConnectInitial> decode_connect_initial(std::span<const std::uint8_t> pdu) {
    constexpr std::string_view name = "MCS connect initial";
    auto payload = decode_x224_data(pdu);
    if (!payload) return tv::unexpected(std::move(payload).error());
    Reader r(*payload);
    std::size_t n = 0;
    if (!ber::read_application(r, CONNECT_INITIAL, n)) return decode_error(name, "invalid header");
    std::vector<std::uint8_t> selector;
    ConnectInitial ci;
    std::size_t bn = 0;
    std::uint8_t upward = 0;
    if (!read_octet_string(r, selector) || !read_octet_string(r, selector) ||
        !ber::read_tag(r, ber::TAG_BOOLEAN, bn) || bn != 1 || !r.u8(upward) ||
        !read_parameters(r, ci.target) || !read_parameters(r, ci.minimum) ||
        !read_parameters(r, ci.maximum) || !read_octet_string(r, ci.user_data))
        return decode_error(name, "invalid field");
    return ci;
}

// The result is a one-byte BER enumerated value, followed by the connect id, the parameters and
// the user data, in the order decode_connect_response expects.
std::vector<std::uint8_t> encode_connect_response(const ConnectResponse& cr) {
    std::vector<std::uint8_t> mcs;
    Writer w(mcs);
    const auto at = ber::begin_application(w, CONNECT_RESPONSE);
    w.u8(ber::TAG_ENUMERATED).u8(1).u8(cr.result);
    ber::write_integer(w, cr.called_connect_id);
    write_parameters(w, cr.parameters);
    ber::write_octet_string(w, cr.user_data);
    ber::end(w, at);
    return wrap(mcs);
}

StackResult<ConnectResponse> decode_connect_response(std::span<const std::uint8_t> pdu) {
    constexpr std::string_view name = "MCS connect response";
    auto payload = decode_x224_data(pdu);
    if (!payload) return tv::unexpected(std::move(payload).error());
    Reader r(*payload);
    std::size_t n = 0;
    if (!ber::read_application(r, CONNECT_RESPONSE, n)) return decode_error(name, "invalid header");
    ConnectResponse cr;
    if (!ber::read_enumerated(r, cr.result) || !ber::read_integer(r, cr.called_connect_id) ||
        !read_parameters(r, cr.parameters) || !read_octet_string(r, cr.user_data))
        return decode_error(name, "invalid field");
    return cr;
}

// Builds the packed domain form. Setting bit 0x02 in the confirm heads marks the optional field as
// present; the decoder checks that same bit.
std::vector<std::uint8_t> encode_domain_pdu(const DomainPdu& pdu) {
    std::vector<std::uint8_t> mcs;
    Writer w(mcs);
    if (auto* e = std::get_if<ErectDomainRequest>(&pdu)) {
        w.u8(erect_domain_request << 2);
        write_per_integer(w, e->sub_height);
        write_per_integer(w, e->sub_interval);
    } else if (std::holds_alternative<AttachUserRequest>(pdu)) {
        w.u8(attach_user_request << 2);
    } else if (auto* a = std::get_if<AttachUserConfirm>(&pdu)) {
        write_head_and_result(w, (attach_user_confirm << 2) | 0x02, a->result);
        w.u16be(user_offset(a->user_id));
    } else if (auto* j = std::get_if<ChannelJoinRequest>(&pdu)) {
        w.u8(channel_join_request << 2).u16be(user_offset(j->user_id)).u16be(j->channel_id);
    } else if (auto* c = std::get_if<ChannelJoinConfirm>(&pdu)) {
        write_head_and_result(w, (channel_join_confirm << 2) | 0x02, c->result);
        w.u16be(user_offset(c->user_id));
        w.u16be(c->requested_channel_id).u16be(c->channel_id);
    } else if (auto* s = std::get_if<SendData>(&pdu)) {
        // The send data layout is the head, the user offset, the channel id, a fixed 0x70 byte, a
        // PER length, then the data.
        w.u8((s->indication ? send_data_indication : send_data_request) << 2);
        w.u16be(user_offset(s->user_id)).u16be(s->channel_id).u8(0x70);
        per::write_length(w, s->data.size());
        w.bytes(s->data);
    } else if (auto* d = std::get_if<DisconnectProviderUltimatum>(&pdu)) {
        // The 3-bit reason is split across two bytes: reason 3 gives a head of 0x21 and a second
        // byte of 0x80, and the decoder rebuilds it as (1 << 1) | 1.
        w.u8(static_cast<std::uint8_t>((disconnect_provider_ultimatum << 2) | (d->reason >> 1)));
        w.u8(static_cast<std::uint8_t>((d->reason & 1) << 7));
    }
    return wrap(mcs);
}

// Writes the X.224 header straight into out and then appends the MCS bytes, so the data is copied
// only once instead of going through wrap.
std::vector<std::uint8_t> encode_send_data_request(std::uint16_t user_id, std::uint16_t channel_id,
                                                   std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    // Six fixed bytes (head, user, channel and the 0x70 byte), plus a length prefix counted as one
    // byte below 0x80 and two bytes otherwise, plus the data; 200 data bytes give 208.
    const std::size_t mcs_size = 6 + (data.size() < 0x80 ? 1 : 2) + data.size();
    out.reserve(TPKT_HEADER_SIZE + X224_DATA_HEADER_SIZE + mcs_size);
    write_x224_data_header(out, mcs_size);
    Writer w(out);
    w.u8(send_data_request << 2).u16be(user_offset(user_id)).u16be(channel_id).u8(0x70);
    per::write_length(w, data.size());
    w.bytes(data);
    return out;
}

// Dispatches on the six choice bits of the head byte; choices without a case yield a decode error.
StackResult<DomainPdu> decode_domain_pdu(std::span<const std::uint8_t> pdu) {
    constexpr std::string_view name = "MCS";
    auto payload = decode_x224_data(pdu);
    if (!payload) return tv::unexpected(std::move(payload).error());
    Reader r(*payload);
    std::uint8_t head = 0;
    if (!r.u8(head)) return truncated(name);
    switch (head >> 2) {
        case erect_domain_request: {
            ErectDomainRequest e;
            if (!read_per_integer(r, e.sub_height) || !read_per_integer(r, e.sub_interval))
                return truncated(name);
            return DomainPdu{e};
        }
        case attach_user_request: return DomainPdu{AttachUserRequest{}};
        case attach_user_confirm: {
            AttachUserConfirm a;
            std::uint8_t second = 0;
            if (!r.u8(second)) return truncated(name);
            a.result = read_result(head, second);
            // Without the optional-field bit, user_id keeps the value AttachUserConfirm starts
            // with.
            if (head & 0x02) {
                if (!read_user_id(r, a.user_id)) return truncated(name);
            }
            return DomainPdu{a};
        }
        case channel_join_request: {
            ChannelJoinRequest j;
            if (!read_user_id(r, j.user_id) || !r.u16be(j.channel_id)) return truncated(name);
            return DomainPdu{j};
        }
        case channel_join_confirm: {
            ChannelJoinConfirm c;
            std::uint8_t second = 0;
            if (!r.u8(second) || !read_user_id(r, c.user_id) || !r.u16be(c.requested_channel_id))
                return truncated(name);
            c.result = read_result(head, second);
            // When the channel id is absent, it defaults to the requested channel id.
            c.channel_id = c.requested_channel_id;
            if (head & 0x02) {
                if (!r.u16be(c.channel_id)) return truncated(name);
            }
            return DomainPdu{c};
        }
        case send_data_request:
        case send_data_indication: {
            SendData s;
            s.indication = (head >> 2) == send_data_indication;
            std::uint8_t flags = 0;
            std::size_t length = 0;
            // The byte after the channel id is read but not checked.
            if (!read_user_id(r, s.user_id) || !r.u16be(s.channel_id) || !r.u8(flags) ||
                !per::read_length(r, length))
                return truncated(name);
            // The declared length must equal the remaining bytes exactly: a longer length counts
            // as truncation, and a shorter one is a mismatch error.
            if (length > r.remaining()) return truncated(name);
            if (length < r.remaining())
                return decode_error(name, "send data length does not match the PDU");
            r.bytes(length, s.data);
            return DomainPdu{s};
        }
        case disconnect_provider_ultimatum: {
            std::uint8_t second = 0;
            if (!r.u8(second)) return truncated(name);
            return DomainPdu{DisconnectProviderUltimatum{
                static_cast<std::uint8_t>(((head & 0x03) << 1) | (second >> 7))}};
        }
        default: return decode_error(name, "unknown domain PDU");
    }
}

}  // namespace rdp::pdu
