// An RDP server that goes as far as the end of CredSSP, with MIT's GSSAPI as the acceptor: a
// peer for a worker that cannot be driven in-process (the Windows build under Wine). It
// answers the X.224 Connection Request selecting CredSSP, does TLS with a certificate made at
// start, takes the client's SPNEGO/Kerberos context with the service keytab, checks the
// public-key binding, opens the delegated credentials, and closes the connection. Each
// connection ends in one JSON line on standard output saying what happened, the password only
// as whether it was the expected one.
//   credssp_acceptor KEYTAB        (KRB5_CONFIG names the realm; ACCEPTOR_PASSWORD the password)
// The first line is {"listening":PORT}; it listens on 127.0.0.1 and, where there is one, on
// ::1 with the same port, so that a client that dials whichever address "localhost" gives first
// finds it. It runs until it is stopped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "credssp_gss_server.hpp"
#include "tls_ts_request.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string json_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

struct Report {
    std::vector<std::pair<std::string, std::string>> fields;  // values already JSON
    void text(const char* k, std::string_view v) { fields.emplace_back(k, json_text(v)); }
    void flag(const char* k, bool v) { fields.emplace_back(k, v ? "true" : "false"); }
    void print() const {
        std::string line = "{";
        for (const auto& [k, v] : fields)
            line += (line.size() > 1 ? "," : "") + json_text(k) + ":" + v;
        std::printf("%s}\n", line.c_str());
        std::fflush(stdout);
    }
};

// A self-signed RSA certificate for this run; its subjectPublicKey is what the client binds.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Bytes public_key;

    bool make() {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        if (!key || !cert) return false;
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        if (X509_sign(cert, key, EVP_sha256()) == 0) return false;
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
        public_key.assign(bits->data, bits->data + bits->length);
        return true;
    }
};

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    return recv(fd, p, n, MSG_WAITALL) == ssize_t(n);
}

// The requested protocols of the client's X.224 Connection Request; none when it is not one.
std::optional<std::uint32_t> read_connection_request(int fd) {
    std::uint8_t tpkt[4];
    if (!read_exact(fd, tpkt, 4) || tpkt[0] != 3) return std::nullopt;
    const std::size_t len = std::size_t(tpkt[2] << 8 | tpkt[3]);
    if (len < 4 + 7) return std::nullopt;
    Bytes rest(len - 4);
    if (!read_exact(fd, rest.data(), rest.size()) || (rest[1] & 0xf0) != 0xe0) return std::nullopt;
    // The RDP_NEG_REQ, when there is one, closes the request.
    const std::size_t n = rest.size();
    if (n < 7 + 8 || rest[n - 8] != 0x01) return 0u;
    return std::uint32_t(rest[n - 4] | rest[n - 3] << 8 | rest[n - 2] << 16 | rest[n - 1] << 24);
}

bool contains(const Bytes& b, std::string_view what) {
    return std::search(b.begin(), b.end(), what.begin(), what.end()) != b.end();
}

std::string mechanism_name(const std::string& oid) {
    if (oid == "1.2.840.113554.1.2.2" || oid == "1.2.840.48018.1.2.2") return "kerberos";
    if (oid == "1.3.6.1.4.1.311.2.2.10") return "ntlm";
    return oid;
}

// The CredSSP exchange on an established TLS connection, told in `report`.
void credssp(SSL* ssl, const Identity& id, const std::string& password, Report& report) {
    auth_test::CredsspServer server(id.public_key);
    bool ntlm = false;
    for (int message = 1; message <= 8; ++message) {
        Bytes request = auth_test::read_ts_request(ssl);
        if (request.empty()) {
            report.text("error", "the client closed the connection before message " +
                                     std::to_string(message));
            break;
        }
        // An NTLM message, bare or inside SPNEGO, carries its signature in the clear.
        if (contains(request, std::string_view("NTLMSSP\0", 8))) ntlm = true;
        auto answer = server.take(request);
        if (server.delegated()) break;
        if (!answer) {
            report.text("error", server.error());
            break;
        }
        const int n = int(answer->size());
        if (SSL_write(ssl, answer->data(), n) != n) {
            report.text("error", "the client went away");
            break;
        }
    }
    report.flag("ntlm_seen", ntlm);
    const std::string oid = server.gss().mech();
    if (!oid.empty()) {
        report.text("mechanism", mechanism_name(oid));
        report.text("mech_oid", oid);
    }
    if (server.gss().major() == GSS_S_COMPLETE && !oid.empty())
        report.text("client", server.gss().client_name());
    if (const auto& creds = server.delegated()) {
        report.text("user", creds->user);
        report.text("domain", creds->domain);
        report.flag("password_matches", creds->password == password);
    }
    report.flag("logon", server.delegated().has_value() && server.error().empty());
}

void serve(int fd, SSL_CTX* ctx, const Identity& id, const std::string& password) {
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Report report;
    auto requested = read_connection_request(fd);
    if (!requested || (*requested & 0x2) == 0) {
        report.text("error",
                    requested ? "the client did not offer CredSSP" : "no X.224 Connection Request");
        report.flag("logon", false);
        report.print();
        return;
    }
    // Connection Confirm with an RDP_NEG_RSP selecting PROTOCOL_HYBRID.
    const std::uint8_t cc[] = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xd0, 0x00, 0x00, 0x12, 0x34,
                               0x00, 0x02, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00};
    if (::write(fd, cc, sizeof cc) != ssize_t(sizeof cc)) {
        report.text("error", "Connection Confirm not sent");
        report.flag("logon", false);
        report.print();
        return;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        report.text("error", "TLS handshake failed");
        report.flag("logon", false);
    } else {
        credssp(ssl, id, password, report);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    report.print();
}

int listen_on(int family, std::uint16_t port) {
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: credssp_acceptor KEYTAB\n");
        return 2;
    }
    const char* password = std::getenv("ACCEPTOR_PASSWORD");
    if (!password) {
        std::fprintf(stderr, "ACCEPTOR_PASSWORD names the password the client should send\n");
        return 2;
    }
    // A client that has gone away is a report, not the end of the acceptor.
    signal(SIGPIPE, SIG_IGN);
    // The worker's retries are new logons, not replays; the test leaves no cache behind.
    setenv("KRB5RCACHETYPE", "none", 1);
    krb5_gss_register_acceptor_identity(argv[1]);

    Identity id;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!id.make() || !ctx || SSL_CTX_use_certificate(ctx, id.cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, id.key) != 1) {
        std::fprintf(stderr, "credssp_acceptor: no TLS identity\n");
        return 1;
    }
    std::vector<pollfd> listeners;
    int v4 = listen_on(AF_INET, 0);
    if (v4 < 0) {
        std::perror("credssp_acceptor: listen on 127.0.0.1");
        return 1;
    }
    const std::uint16_t port = port_of(v4);
    listeners.push_back({v4, POLLIN, 0});
    if (int v6 = listen_on(AF_INET6, port); v6 >= 0) listeners.push_back({v6, POLLIN, 0});
    std::printf("{\"listening\":%u}\n", unsigned(port));
    std::fflush(stdout);

    for (;;) {
        if (poll(listeners.data(), listeners.size(), -1) < 0) continue;
        for (auto& l : listeners) {
            if (!(l.revents & POLLIN)) continue;
            int fd = accept(l.fd, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd, ctx, id, password);
            close(fd);
        }
    }
}
