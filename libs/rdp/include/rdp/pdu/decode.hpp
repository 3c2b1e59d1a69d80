#pragma once
// Shared helpers of the PDU decoders. A decoder is handed one whole PDU (the framed stream
// cuts them); a field that runs past the end, or a length that does not fit, is a decode
// error whose context names the PDU and whose cause says what was wrong. A failure of a
// nested decoder is passed up as it is, with TRY.

#include <string>
#include <string_view>

#include "errors/try.hpp"
#include "rdp/stack_error.hpp"

namespace rdp::pdu {

inline constexpr std::string_view NOT_ENOUGH_BYTES = "not enough bytes";

inline tv::unexpected<StackError> decode_error(std::string_view pdu, std::string_view cause) {
    return stack_fail(std::string(pdu), StackErrorKind::decode, {},
                      errors::Error(std::string(cause)));
}

inline tv::unexpected<StackError> truncated(std::string_view pdu) {
    return decode_error(pdu, NOT_ENOUGH_BYTES);
}

}  // namespace rdp::pdu
