#include "rdp/pdu/client_info.hpp"

#include <stdexcept>

#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"
#include "text.hpp"

namespace rdp::pdu {

namespace {

constexpr std::size_t MAX_FIELD = 512;  // bytes, the largest any server accepts

void write_system_time(Writer& w, const std::optional<SystemTime>& t) {
    const SystemTime s = t.value_or(SystemTime{});
    w.u16le(s.year).u16le(s.month).u16le(s.day_of_week).u16le(s.day);
    w.u16le(s.hour).u16le(s.minute).u16le(s.second).u16le(s.milliseconds);
}
bool read_system_time(Reader& r, std::optional<SystemTime>& t) {
    SystemTime s;
    if (!r.u16le(s.year) || !r.u16le(s.month) || !r.u16le(s.day_of_week) || !r.u16le(s.day) ||
        !r.u16le(s.hour) || !r.u16le(s.minute) || !r.u16le(s.second) || !r.u16le(s.milliseconds))
        return false;
    if (s == SystemTime{}) {
        t.reset();
    } else {
        t = s;
    }
    return true;
}

std::u16string cut(std::string_view s) {
    auto u = wire::utf16_from_utf8_lossy(s);
    if (u.size() * 2 > MAX_FIELD) u.resize(MAX_FIELD / 2);
    return u;
}
void write_u16(Writer& w, const std::u16string& u) {
    for (char16_t c : u) w.u16le(static_cast<std::uint16_t>(c));
}

}  // namespace

wire::SecretBytes encode_client_info(const ClientInfo& info) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    auto pass = cut(info.password.text());
    const auto domain = cut(info.domain), user = cut(info.user_name),
               shell = cut(info.alternate_shell), dir = cut(info.working_dir);
    const auto address = cut(info.client_address), client_dir = cut(info.client_dir);
    // The whole packet in one allocation: a vector that grew would free a block holding the
    // password. 18 fixed bytes, five texts with their NULs, the extended part (its two texts,
    // 172 bytes of time zone, 12 more).
    std::size_t size = 18 + 2 * 5 +
                       2 * (domain.size() + user.size() + pass.size() + shell.size() + dir.size());
    size += 8 + 2 * (address.size() + client_dir.size()) + 172 + 12;
    out.reserve(size);
    w.u32le(info.code_page).u32le(info.flags);
    const std::u16string* texts[] = {&domain, &user, &pass, &shell, &dir};
    for (const auto* f : texts) w.u16le(static_cast<std::uint16_t>(f->size() * 2));
    for (const auto* f : texts) {
        write_u16(w, *f);
        w.u16le(0);
    }
    wire::wipe(pass.data(), pass.size() * sizeof(char16_t));
    // Extended info.
    w.u16le(info.address_family);
    w.u16le(static_cast<std::uint16_t>(address.size() * 2 + 2));
    write_u16(w, address);
    w.u16le(0);
    w.u16le(static_cast<std::uint16_t>(client_dir.size() * 2 + 2));
    write_u16(w, client_dir);
    w.u16le(0);
    const auto& tz = info.time_zone;
    w.u32le(static_cast<std::uint32_t>(tz.bias));
    text::write_utf16_fixed(w, tz.standard_name, 64);
    write_system_time(w, tz.standard_date);
    w.u32le(static_cast<std::uint32_t>(tz.standard_bias));
    text::write_utf16_fixed(w, tz.daylight_name, 64);
    write_system_time(w, tz.daylight_date);
    w.u32le(static_cast<std::uint32_t>(tz.daylight_bias));
    w.u32le(info.session_id).u32le(info.performance_flags);
    w.u16le(0);  // no auto-reconnect cookie
    if (out.size() > size) throw std::logic_error("client info grew past its reserve");
    wire::SecretBytes secret(out);
    wire::wipe(out.data(), out.size());
    return secret;
}

StackResult<ClientInfo> decode_client_info(std::span<const std::uint8_t> data) {
    constexpr std::string_view name = "client info";
    Reader r(data);
    ClientInfo info;
    std::uint16_t lens[5] = {};
    if (!r.u32le(info.code_page) || !r.u32le(info.flags)) return truncated(name);
    for (auto& l : lens)
        if (!r.u16le(l)) return truncated(name);
    std::string password;
    std::string* fields[] = {&info.domain, &info.user_name, &password, &info.alternate_shell,
                             &info.working_dir};
    for (int i = 0; i < 5; ++i) {
        std::span<const std::uint8_t> b;
        if (!r.bytes(lens[i] + 2u, b)) return truncated(name);
        *fields[i] = text::read_utf16(b);
    }
    info.password = wire::SecretText::from_text(password);
    wire::wipe(password.data(), password.size());
    std::uint16_t n = 0;
    std::span<const std::uint8_t> b;
    if (!r.u16le(info.address_family) || !r.u16le(n) || !r.bytes(n, b)) return truncated(name);
    info.client_address = text::read_utf16(b);
    if (!r.u16le(n) || !r.bytes(n, b)) return truncated(name);
    info.client_dir = text::read_utf16(b);
    auto& tz = info.time_zone;
    std::uint32_t v = 0;
    if (!r.u32le(v) || !r.bytes(64, b)) return truncated(name);
    tz.bias = static_cast<std::int32_t>(v);
    tz.standard_name = text::read_utf16(b);
    if (!read_system_time(r, tz.standard_date) || !r.u32le(v) || !r.bytes(64, b))
        return truncated(name);
    tz.standard_bias = static_cast<std::int32_t>(v);
    tz.daylight_name = text::read_utf16(b);
    if (!read_system_time(r, tz.daylight_date) || !r.u32le(v)) return truncated(name);
    tz.daylight_bias = static_cast<std::int32_t>(v);
    if (!r.u32le(info.session_id) || !r.u32le(info.performance_flags)) return truncated(name);
    std::uint16_t cookie = 0;
    if (!r.u16le(cookie) || !r.skip(cookie)) return truncated(name);
    return info;
}

std::vector<std::uint8_t> with_security_header(std::uint16_t flags,
                                               std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + 4);
    Writer w(out);
    w.u16le(flags).u16le(0).bytes(body);
    return out;
}

StackResult<std::span<const std::uint8_t>> strip_security_header(
    std::span<const std::uint8_t> payload, std::uint16_t required_flag, std::string_view pdu) {
    Reader r(payload);
    std::uint16_t flags = 0, hi = 0;
    if (!r.u16le(flags) || !r.u16le(hi)) return truncated(pdu);
    if (!(flags & required_flag)) return decode_error(pdu, "unexpected security header flags");
    return r.rest();
}

}  // namespace rdp::pdu
