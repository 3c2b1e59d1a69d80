#pragma once
// MIT GSSAPI behind the server side of CredSSP, as a test peer: shared by the in-process tests
// and the acceptor program that the Windows worker logs on to under Wine.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/credssp.hpp"
#include "gss_acceptor.hpp"

namespace auth_test {

// A CredSSP server over MIT's SPNEGO acceptor: it checks the client's public-key proof,
// answers with its own and takes the delegated credentials.
class CredsspServer {
    using Bytes = std::vector<std::uint8_t>;

public:
    explicit CredsspServer(Bytes public_key) : public_key_(std::move(public_key)) {}

    // The answer to one client message; none when nothing is to be sent (after the
    // credentials) or on a failure, which error() then describes.
    std::optional<Bytes> take(const Bytes& message) {
        namespace credssp = auth::credssp;
        auto request = credssp::decode_ts_request(message);
        if (!request) return failure("client message: " + request.error().one_line());
        credssp::TsRequest answer;
        if (!request->nego_tokens.empty()) {
            auto out = gss_.accept_more(request->nego_tokens.front());
            if (!out) return failure("SPNEGO: " + gss_.error());
            if (!out->empty()) answer.nego_tokens.push_back(*out);
        }
        if (request->pub_key_auth) {
            if (!request->client_nonce) return failure("no client nonce");
            auto proof = gss_.unwrap(*request->pub_key_auth);
            if (!proof) return failure("gss_unwrap refused the public-key proof");
            if (*proof != credssp::client_server_hash(*request->client_nonce, public_key_))
                return failure("wrong public-key proof");
            answer.pub_key_auth = gss_.wrap(
                credssp::server_client_hash(*request->client_nonce, public_key_));
        }
        if (request->auth_info) {
            auto plain = gss_.unwrap(*request->auth_info);
            if (!plain) return failure("gss_unwrap refused the credentials");
            auto creds = credssp::decode_ts_credentials(*plain);
            if (!creds) return failure("credentials: " + creds.error().one_line());
            delegated_ = std::move(*creds);
            return std::nullopt;
        }
        return credssp::encode(answer);
    }
    const std::string& error() const { return error_; }
    const std::optional<auth::Credentials>& delegated() const { return delegated_; }
    Acceptor& gss() { return gss_; }

private:
    std::optional<Bytes> failure(std::string text) {
        error_ = std::move(text);
        return std::nullopt;
    }
    Bytes public_key_;
    Acceptor gss_;
    std::string error_;
    std::optional<auth::Credentials> delegated_;
};

}  // namespace auth_test
