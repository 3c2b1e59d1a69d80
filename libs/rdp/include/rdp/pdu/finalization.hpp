#pragma once
// The bodies of the connection finalization data PDUs: synchronize, control (cooperate,
// request control, granted control), font list and font map.

#include <cstdint>
#include <span>
#include <vector>

#include "rdp/stack_error.hpp"

namespace rdp::pdu {

inline constexpr std::uint16_t SYNCMSGTYPE_SYNC = 1;
inline constexpr std::uint16_t CTRLACTION_REQUEST_CONTROL = 1;
inline constexpr std::uint16_t CTRLACTION_GRANTED_CONTROL = 2;
inline constexpr std::uint16_t CTRLACTION_DETACH = 3;
inline constexpr std::uint16_t CTRLACTION_COOPERATE = 4;
inline constexpr std::uint16_t FONTLIST_FIRST = 0x0001;
inline constexpr std::uint16_t FONTLIST_LAST = 0x0002;

struct Synchronize {
    std::uint16_t message_type = SYNCMSGTYPE_SYNC;
    std::uint16_t target_user = 0;
};
struct Control {
    std::uint16_t action = 0;
    std::uint16_t grant_id = 0;
    std::uint32_t control_id = 0;
};
struct FontList {
    std::uint16_t number_fonts = 0, total_num_fonts = 0;
    std::uint16_t flags = FONTLIST_FIRST | FONTLIST_LAST;
    std::uint16_t entry_size = 0x0032;
};
struct FontMap {
    std::uint16_t number_entries = 0, total_num_entries = 0;
    std::uint16_t flags = FONTLIST_FIRST | FONTLIST_LAST;
    std::uint16_t entry_size = 0x0004;
};

std::vector<std::uint8_t> encode_synchronize(const Synchronize& s);
StackResult<Synchronize> decode_synchronize(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encode_control(const Control& c);
StackResult<Control> decode_control(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encode_font_list(const FontList& f);
StackResult<FontList> decode_font_list(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encode_font_map(const FontMap& f);
StackResult<FontMap> decode_font_map(std::span<const std::uint8_t> body);

// The error info of a set error info PDU (0 means none).
StackResult<std::uint32_t> decode_set_error_info(std::span<const std::uint8_t> body);

}  // namespace rdp::pdu
