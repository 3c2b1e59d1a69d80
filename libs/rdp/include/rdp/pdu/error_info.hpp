#pragma once
// The errorInfo codes of the Set Error Info PDU as reason texts: a category prefix, then what
// the code means.

#include <cstdint>
#include <string>

namespace rdp::pdu {

inline constexpr std::uint32_t ERRINFO_NONE = 0;

// The reason text of `code`: "[Protocol independent error] ", "[Protocol independent
// licensing error] ", "[Protocol independent connection broker error] " or "[RDP specific
// code]: ", then the description. Empty for ERRINFO_NONE, which names no error.
std::string error_info_reason(std::uint32_t code);

}  // namespace rdp::pdu
