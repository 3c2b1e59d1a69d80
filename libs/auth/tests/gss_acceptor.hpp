#pragma once
// MIT GSSAPI as a test peer: the acceptor side of a Kerberos or SPNEGO context, with the
// service keytab that krb5_gss_register_acceptor_identity names.

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace auth_test {

// MIT GSSAPI as the acceptor, with the service keytab: the Kerberos mechanism itself, or
// SPNEGO over it when handed a SPNEGO token.
class Acceptor {
    using Bytes = std::vector<std::uint8_t>;

public:
    ~Acceptor() {
        OM_uint32 minor;
        if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
        if (name_ != GSS_C_NO_NAME) gss_release_name(&minor, &name_);
    }
    // The AP-REP token on success.
    std::optional<Bytes> accept(const Bytes& token) {
        OM_uint32 minor = 0;
        gss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())};
        gss_buffer_desc out{0, nullptr};
        major_ = gss_accept_sec_context(&minor, &ctx_, GSS_C_NO_CREDENTIAL, &in,
                                        GSS_C_NO_CHANNEL_BINDINGS, &name_, &mech_, &out, &flags_,
                                        nullptr, nullptr);
        if (major_ != GSS_S_COMPLETE) {
            error_ = major_ == GSS_S_CONTINUE_NEEDED ? "continue needed"
                                                     : status_text(major_, minor);
            error_token_ = take(out);
            return std::nullopt;
        }
        Bytes rep(static_cast<std::uint8_t*>(out.value),
                  static_cast<std::uint8_t*>(out.value) + out.length);
        gss_release_buffer(&minor, &out);
        return rep;
    }
    std::string client_name() const {
        OM_uint32 minor;
        gss_buffer_desc b{0, nullptr};
        gss_display_name(&minor, name_, &b, nullptr);
        std::string s(static_cast<char*>(b.value), b.length);
        gss_release_buffer(&minor, &b);
        return s;
    }
    OM_uint32 flags() const { return flags_; }
    // The mechanism the context was made with, in dotted form (under SPNEGO, the one it
    // chose); empty until known.
    std::string mech() const {
        if (mech_ == GSS_C_NO_OID) return {};
        const auto* p = static_cast<const std::uint8_t*>(mech_->elements);
        std::string out;
        std::uint64_t arc = 0;
        for (OM_uint32 i = 0; i < mech_->length; ++i) {
            arc = (arc << 7) | (p[i] & 0x7f);
            if (p[i] & 0x80) continue;
            if (out.empty()) {
                const std::uint64_t first = arc < 80 ? arc / 40 : 2;
                out = std::to_string(first) + "." + std::to_string(arc - 40 * first);
            } else {
                out += "." + std::to_string(arc);
            }
            arc = 0;
        }
        return out;
    }
    const std::string& error() const { return error_; }
    const Bytes& error_token() const { return error_token_; }
    OM_uint32 major() const { return major_; }
    // One more token of a context that is still being set up (SPNEGO's MIC exchange).
    std::optional<Bytes> accept_more(const Bytes& token) {
        auto out = accept(token);
        if (out || major_ == GSS_S_CONTINUE_NEEDED) return out ? out : error_token_;
        return std::nullopt;
    }

    std::optional<Bytes> unwrap(const Bytes& token, int* conf = nullptr) {
        OM_uint32 minor;
        gss_buffer_desc in{token.size(), const_cast<std::uint8_t*>(token.data())}, out{0, nullptr};
        if (gss_unwrap(&minor, ctx_, &in, &out, conf, nullptr) != GSS_S_COMPLETE)
            return std::nullopt;
        return take(out);
    }
    Bytes wrap(const Bytes& plain, bool conf = true) {
        OM_uint32 minor;
        gss_buffer_desc in{plain.size(), const_cast<std::uint8_t*>(plain.data())}, out{0, nullptr};
        EXPECT_EQ(gss_wrap(&minor, ctx_, conf, GSS_C_QOP_DEFAULT, &in, nullptr, &out),
                  GSS_S_COMPLETE);
        return take(out);
    }
    Bytes mic(const Bytes& message) {
        OM_uint32 minor;
        gss_buffer_desc in{message.size(), const_cast<std::uint8_t*>(message.data())},
            out{0, nullptr};
        EXPECT_EQ(gss_get_mic(&minor, ctx_, GSS_C_QOP_DEFAULT, &in, &out), GSS_S_COMPLETE);
        return take(out);
    }
    // The context's protection key (the acceptor's subkey where it made one) and its type.
    std::optional<std::pair<krb5_enctype, Bytes>> session_key() const {
        OM_uint32 minor;
        gss_buffer_set_t set = GSS_C_NO_BUFFER_SET;
        if (gss_inquire_sec_context_by_oid(&minor, ctx_, GSS_C_INQ_SSPI_SESSION_KEY, &set) !=
                GSS_S_COMPLETE ||
            set == GSS_C_NO_BUFFER_SET || set->count < 2)
            return std::nullopt;
        const auto* k = static_cast<const std::uint8_t*>(set->elements[0].value);
        Bytes bytes(k, k + set->elements[0].length);
        // The second buffer is the OID 1.2.840.113554.1.2.2.4.<enctype>: its last arc.
        const auto* oid = static_cast<const std::uint8_t*>(set->elements[1].value);
        krb5_enctype enctype = 0;
        for (std::size_t i = 10; i < set->elements[1].length; ++i)
            enctype = (enctype << 7) | (oid[i] & 0x7f);
        gss_release_buffer_set(&minor, &set);
        return std::pair{enctype, std::move(bytes)};
    }
    OM_uint32 verify_mic(const Bytes& message, const Bytes& mic) {
        OM_uint32 minor;
        gss_buffer_desc m{message.size(), const_cast<std::uint8_t*>(message.data())};
        gss_buffer_desc t{mic.size(), const_cast<std::uint8_t*>(mic.data())};
        return gss_verify_mic(&minor, ctx_, &m, &t, nullptr);
    }

private:
    static Bytes take(gss_buffer_desc& b) {
        OM_uint32 minor;
        Bytes out(static_cast<std::uint8_t*>(b.value),
                  static_cast<std::uint8_t*>(b.value) + b.length);
        gss_release_buffer(&minor, &b);
        return out;
    }
    static std::string status_text(OM_uint32 major, OM_uint32 minor) {
        std::string text;
        for (auto [code, type] :
             {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
            OM_uint32 more = 0, m;
            do {
                gss_buffer_desc b{0, nullptr};
                gss_display_status(&m, code, type, GSS_C_NO_OID, &more, &b);
                text += std::string(static_cast<char*>(b.value), b.length) + "; ";
                gss_release_buffer(&m, &b);
            } while (more);
        }
        return text;
    }

    gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
    gss_name_t name_ = GSS_C_NO_NAME;
    gss_OID mech_ = GSS_C_NO_OID;
    OM_uint32 flags_ = 0;
    OM_uint32 major_ = 0;
    std::string error_;
    Bytes error_token_;
};

}  // namespace auth_test
