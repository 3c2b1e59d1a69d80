#include "rdp/io/credssp.hpp"

namespace rdp::io {

boost::asio::awaitable<StackResult<void>> perform_credssp(FramedStream&, const CredsspInputs&,
                                                          NetworkClient&) {
    co_return stack_fail("CredSSP", StackErrorKind::credssp, {},
                         errors::Error("CredSSP is not available yet"));
}

}  // namespace rdp::io
