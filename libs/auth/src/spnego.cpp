#include "auth/spnego.hpp"

#include <algorithm>

#include "auth/der.hpp"
#include "errors/try.hpp"

namespace auth::spnego {

namespace {

using der::context;

errors::Error error(std::string text) { return errors::Error(std::move(text)); }


bool equal(View a, View b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

Bytes mech_type_list(const std::vector<Bytes>& mech_types) {
    Bytes body;
    for (const auto& m : mech_types) body.insert(body.end(), m.begin(), m.end());
    return der::tlv(der::SEQUENCE, body);
}

Bytes encode_init(const NegTokenInit& init) {
    Bytes body = der::explicit_tag(0, mech_type_list(init.mech_types));
    if (init.mech_token) {
        auto f = der::explicit_tag(2, der::octet_string(*init.mech_token));
        body.insert(body.end(), f.begin(), f.end());
    }
    if (init.mech_list_mic) {
        auto f = der::explicit_tag(3, der::octet_string(*init.mech_list_mic));
        body.insert(body.end(), f.begin(), f.end());
    }
    auto token = der::explicit_tag(0, der::tlv(der::SEQUENCE, body));
    return der::constructed(der::APPLICATION_0, {SPNEGO_OID, token});
}

Bytes encode_resp(const NegTokenResp& resp) {
    Bytes body;
    auto add = [&](const Bytes& f) { body.insert(body.end(), f.begin(), f.end()); };
    if (resp.state) {
        const std::uint8_t v = std::uint8_t(*resp.state);
        add(der::explicit_tag(0, der::tlv(der::ENUMERATED, View(&v, 1))));
    }
    if (resp.supported_mech) add(der::explicit_tag(1, *resp.supported_mech));
    if (resp.response_token) add(der::explicit_tag(2, der::octet_string(*resp.response_token)));
    if (resp.mech_list_mic) add(der::explicit_tag(3, der::octet_string(*resp.mech_list_mic)));
    return der::explicit_tag(1, der::tlv(der::SEQUENCE, body));
}

errors::Result<NegTokenInit> decode_init(View in) {
    auto app = TRY(der::read(in), "SPNEGO initial token");
    if (app.tag != der::APPLICATION_0 || app.size != in.size())
        return tv::unexpected(error("not a SPNEGO initial token"));
    der::Reader outer(app.content);
    auto oid = TRY(outer.expect(der::OID), "SPNEGO initial token");
    if (!equal(oid, View(SPNEGO_OID).subspan(2)))
        return tv::unexpected(error("not a SPNEGO initial token"));
    auto inner = TRY(outer.expect(context(0)), "SPNEGO initial token");
    TRY(outer.finish(), "SPNEGO initial token");
    auto seq = TRY(der::unwrap_explicit(inner, der::SEQUENCE), "NegTokenInit");

    NegTokenInit init;
    der::Reader r(seq);
    auto types = TRY(r.optional(context(0)), "NegTokenInit");
    if (types) {
        auto list = TRY(der::unwrap_explicit(*types, der::SEQUENCE), "NegTokenInit mechTypes");
        der::Reader lr(list);
        while (!lr.empty()) {
            auto e = TRY(lr.any(), "NegTokenInit mechTypes");
            if (e.tag != der::OID)
                return tv::unexpected(error("NegTokenInit mechTypes: not an OID"));
            auto whole = der::tlv(der::OID, e.content);
            init.mech_types.push_back(std::move(whole));
        }
    }
    TRY(r.optional(context(1)), "NegTokenInit");
    auto token = TRY(r.optional(context(2)), "NegTokenInit");
    if (token) {
        init.mech_token = TRY(der::explicit_octets(*token), "NegTokenInit mechToken");
    }
    // [3] is RFC 4178's mechListMIC or, in MS-SPNG's NegTokenInit2, the negHints sequence
    // followed by the MIC in [4].
    auto third = TRY(r.optional(context(3)), "NegTokenInit");
    if (third && !third->empty() && (*third)[0] == der::OCTET_STRING) {
        auto t = TRY(der::explicit_octets(*third), "NegTokenInit mechListMIC");
        init.mech_list_mic = std::move(t);
    } else {
        auto fourth = TRY(r.optional(context(4)), "NegTokenInit");
        if (fourth) {
            init.mech_list_mic = TRY(der::explicit_octets(*fourth), "NegTokenInit mechListMIC");
        }
    }
    TRY(r.finish(), "NegTokenInit");
    return init;
}

errors::Result<NegTokenResp> decode_resp(View in) {
    auto outer = TRY(der::read(in), "NegTokenResp");
    if (outer.tag != context(1) || outer.size != in.size())
        return tv::unexpected(error("not a SPNEGO NegTokenResp"));
    auto seq = TRY(der::unwrap_explicit(outer.content, der::SEQUENCE), "NegTokenResp");
    NegTokenResp resp;
    der::Reader r(seq);
    auto state = TRY(r.optional(context(0)), "NegTokenResp");
    if (state) {
        auto e = TRY(der::unwrap_explicit(*state, der::ENUMERATED), "NegTokenResp negState");
        auto v = TRY(der::to_integer(e), "NegTokenResp negState");
        if (v < 0 || v > 3)
            return tv::unexpected(error("NegTokenResp: unknown negState " + std::to_string(v)));
        resp.state = NegState(v);
    }
    auto mech = TRY(r.optional(context(1)), "NegTokenResp");
    if (mech) {
        auto oid = TRY(der::unwrap_explicit(*mech, der::OID), "NegTokenResp supportedMech");
        resp.supported_mech = der::tlv(der::OID, oid);
    }
    auto token = TRY(r.optional(context(2)), "NegTokenResp");
    if (token) {
        auto t = TRY(der::explicit_octets(*token), "NegTokenResp responseToken");
        resp.response_token = std::move(t);
    }
    auto mic = TRY(r.optional(context(3)), "NegTokenResp");
    if (mic) {
        resp.mech_list_mic = TRY(der::explicit_octets(*mic), "NegTokenResp mechListMIC");
    }
    TRY(r.finish(), "NegTokenResp");
    return resp;
}

// ---- the mechanism ----

SpnegoMechanism::SpnegoMechanism(std::unique_ptr<Mechanism> inner) : inner_(std::move(inner)) {
    auto oid = inner_->oid_der();
    mech_list_ = mech_type_list({Bytes(oid.begin(), oid.end())});
}

std::span<const std::uint8_t> SpnegoMechanism::oid_der() const { return SPNEGO_OID; }

errors::Result<MechOutput> SpnegoMechanism::fail(errors::Error e) {
    state_ = State::failed;
    return tv::unexpected(std::move(e));
}

errors::Result<MechOutput> SpnegoMechanism::step(std::span<const std::uint8_t> input) {
    switch (state_) {
        case State::initial: return after_inner(inner_->step({}));
        case State::exchanging:
        case State::complete: break;
        case State::failed: return tv::unexpected(error("SPNEGO authentication already failed"));
    }
    auto resp = decode_resp(input);
    if (!resp) return fail(std::move(resp).error());
    if (resp->state == NegState::reject)
        return fail(error("server rejected the SPNEGO negotiation"));
    if (resp->supported_mech && !equal(*resp->supported_mech, inner_->oid_der()))
        return fail(error("server chose a mechanism that was not offered"));
    if (resp->state) server_state_ = resp->state;
    if (resp->mech_list_mic) {
        // The server's MIC can only be checked with the established context.
        if (resp->response_token && !inner_complete_) {
            auto out = inner_->step(*resp->response_token);
            if (!out) return fail(std::move(out).error());
            if (out->asks_caller())
                return fail(error("SPNEGO: KDC exchange after the server's MIC"));
            inner_complete_ = out->complete;
            resp->response_token.reset();
            if (!out->token.empty()) return fail(error("SPNEGO: token after the server's MIC"));
        }
        if (!inner_complete_)
            return fail(error("SPNEGO mechListMIC before the context is complete"));
        if (auto ok = inner_->verify_mic(mech_list_, *resp->mech_list_mic); !ok)
            return fail(std::move(ok).error().context("SPNEGO mechListMIC"));
        mic_received_ = true;
    }
    if (state_ == State::complete) {
        if (resp->response_token) return fail(error("SPNEGO token after completion"));
        if (resp->state && resp->state != NegState::accept_completed)
            return fail(error("server did not complete the SPNEGO negotiation"));
        return MechOutput{std::nullopt, {}, true};
    }
    if (resp->response_token) return after_inner(inner_->step(*resp->response_token));
    if (!inner_complete_) return fail(error("SPNEGO answer without a token"));
    return after_inner(MechOutput{std::nullopt, {}, true});
}

errors::Result<MechOutput> SpnegoMechanism::kdc_reply(std::vector<std::uint8_t> reply) {
    if (state_ == State::failed)
        return tv::unexpected(error("SPNEGO authentication already failed"));
    return after_inner(inner_->kdc_reply(std::move(reply)));
}

errors::Result<MechOutput> SpnegoMechanism::kdc_located(std::optional<KdcLocation> where) {
    if (state_ == State::failed)
        return tv::unexpected(error("SPNEGO authentication already failed"));
    return after_inner(inner_->kdc_located(std::move(where)));
}

errors::Result<MechOutput> SpnegoMechanism::after_inner(errors::Result<MechOutput> out) {
    if (!out) return fail(std::move(out).error());
    if (out->asks_caller()) return out;
    if (out->complete) inner_complete_ = true;
    if (state_ == State::initial) {
        NegTokenInit init;
        auto oid = inner_->oid_der();
        init.mech_types.emplace_back(oid.begin(), oid.end());
        if (!out->token.empty()) init.mech_token = std::move(out->token);
        state_ = State::exchanging;
        return MechOutput{std::nullopt, encode_init(init), false};
    }
    NegTokenResp resp;
    if (!out->token.empty()) resp.response_token = std::move(out->token);
    const bool server_done = server_state_ == NegState::accept_completed;
    // A MIC of ours goes out when the server sent one or asks for one, and whenever the
    // server still waits for the context to finish: then it is our last word.
    const bool want_mic = inner_complete_ && !mic_sent_ &&
                          (mic_received_ || server_state_ == NegState::request_mic || !server_done);
    if (want_mic) {
        auto mic = inner_->get_mic(mech_list_);
        if (!mic) return fail(std::move(mic).error().context("SPNEGO mechListMIC"));
        resp.mech_list_mic = std::move(*mic);
        mic_sent_ = true;
    }
    // Once our MIC is out the context is usable on our side: CredSSP sends its public-key
    // proof with this token, and the server's confirmation (and MIC) is checked when it
    // arrives with the server's proof.
    const bool complete = inner_complete_ && (server_done || mic_sent_);
    if (complete) state_ = State::complete;
    if (!resp.response_token && !resp.mech_list_mic) return MechOutput{std::nullopt, {}, complete};
    return MechOutput{std::nullopt, encode_resp(resp), complete};
}

errors::Result<std::vector<std::uint8_t>> SpnegoMechanism::wrap(
    std::span<const std::uint8_t> plaintext) {
    return inner_->wrap(plaintext);
}
errors::Result<std::vector<std::uint8_t>> SpnegoMechanism::unwrap(
    std::span<const std::uint8_t> token) {
    return inner_->unwrap(token);
}
errors::Result<std::vector<std::uint8_t>> SpnegoMechanism::get_mic(
    std::span<const std::uint8_t> message) {
    return inner_->get_mic(message);
}
errors::Result<void> SpnegoMechanism::verify_mic(std::span<const std::uint8_t> message,
                                                 std::span<const std::uint8_t> mic) {
    return inner_->verify_mic(message, mic);
}

}  // namespace auth::spnego
