#pragma once
// A CredSSP server over the NTLM acceptor, speaking one protocol version, for the tests of the
// client and of the stack's CredSSP step.

#include <gtest/gtest.h>

#include <optional>

#include "auth/credssp.hpp"
#include "errors/testing/matchers.hpp"
#include "ntlm_acceptor.hpp"
#include "test_util.hpp"

namespace auth_test {

using namespace auth::credssp;

inline const Bytes PUBLIC_KEY = hex("30 82 01 0a 02 82 01 01 00 c0 ff ee 02 03 01 00 01");

// A CredSSP server over the NTLM acceptor, speaking one version.
struct FakeServer {
    std::int64_t version = 6;
    Bytes public_key = PUBLIC_KEY;
    auth_test::NtlmAcceptor ntlm;
    std::optional<auth::Credentials> delegated;
    bool omit_proof = false;
    bool wrong_proof = false;

    // The answer to one client message; empty when none is due.
    Bytes answer(View client_bytes) {
        auto req = decode_ts_request(client_bytes);
        EXPECT_THAT(req, ::errors::testing::Succeeded());
        EXPECT_EQ(req->version, 6);
        TsRequest out;
        out.version = version;
        if (req->auth_info) {
            auto plain = ntlm.recv->unseal(*req->auth_info);
            EXPECT_THAT(plain, ::errors::testing::Succeeded());
            auto creds = decode_ts_credentials(*plain);
            EXPECT_THAT(creds, ::errors::testing::Succeeded());
            delegated = std::move(*creds);
            return {};
        }
        if (!req->pub_key_auth) {
            out.nego_tokens = {ntlm.make_challenge(req->nego_tokens.at(0))};
            return encode(out);
        }
        if (std::string refusal = ntlm.accept(req->nego_tokens.at(0)); !refusal.empty()) {
            out.error_code = 0xC000006D;
            return encode(out);
        }
        auto proof = ntlm.recv->unseal(*req->pub_key_auth);
        EXPECT_THAT(proof, ::errors::testing::Succeeded());
        Bytes back;
        if (version >= 5) {
            // A lambda, since ASSERT_* can only return from a function returning void; a
            // missing nonce then fails the case and leaves no answer.
            [&] {
                ASSERT_TRUE(req->client_nonce);
                EXPECT_EQ(*proof, client_server_hash(*req->client_nonce, public_key));
                back = server_client_hash(*req->client_nonce, public_key);
            }();
            if (back.empty()) return {};
        } else {
            EXPECT_FALSE(req->client_nonce);
            EXPECT_EQ(*proof, public_key);
            back = public_key;
            back[0]++;
        }
        if (wrong_proof) back[1] ^= 1;
        if (!omit_proof) out.pub_key_auth = ntlm.send->seal(back);
        return encode(out);
    }
};

}  // namespace auth_test
