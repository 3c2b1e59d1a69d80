#pragma once
// The PDU families read and write through libs/wire's bounds-checked cursor; these are its
// short names inside the stack.

#include "wire/bytes.hpp"

namespace rdp::pdu {

using wire::Reader;
using wire::Writer;

}  // namespace rdp::pdu
