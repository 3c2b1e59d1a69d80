#pragma once
// Reading CredSSP messages off a TLS connection with OpenSSL, for the tests' own peers on
// either side of the exchange.

#include <openssl/ssl.h>

#include <cstdint>
#include <vector>

#include "auth/credssp.hpp"

namespace auth_test {

// One whole TSRequest, framed by its DER header; empty when the peer closed or sent what is
// not one.
inline std::vector<std::uint8_t> read_ts_request(SSL* ssl) {
    std::vector<std::uint8_t> msg;
    for (;;) {
        auto size = auth::credssp::ts_request_size(msg);
        if (!size) return {};
        if (*size) break;
        std::uint8_t b;
        if (SSL_read(ssl, &b, 1) != 1) return {};
        msg.push_back(b);
    }
    const std::size_t total = **auth::credssp::ts_request_size(msg);
    std::size_t have = msg.size();
    msg.resize(total);
    while (have < total) {
        const int r = SSL_read(ssl, msg.data() + have, int(total - have));
        if (r <= 0) return {};
        have += std::size_t(r);
    }
    return msg;
}

}  // namespace auth_test
