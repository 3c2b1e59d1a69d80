#pragma once
// The bridge's HTTP/1.1 client and the runtime that carries its connections. Asio and Beast
// stay inside http_client.cpp; callers see plain values.
//
// The client only ever connects to 127.0.0.1 on the port of each request, straight and never
// through a proxy, whatever the environment says.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace bridge {

// What the connections are made on. It has no threads of its own: an exchange runs with blocking
// calls on the thread that asks for it, so a call costs no hand-over between threads.
class Runtime {
public:
    // Fails with the system's reason when the runtime's I/O driver cannot be set up.
    static errors::Result<std::unique_ptr<Runtime>> build();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    struct Impl;
    Impl& impl() noexcept { return *impl_; }

private:
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::uint16_t port = 0;
    std::string target;               // the path, beginning with "/"
    std::vector<HttpHeader> headers;  // sent in this order between host and content-length
    std::string body;
};

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;  // the raw bytes of the body, content encodings left alone
};

// Where an exchange failed: before a response head arrived (the request was not built or not
// sent, or no usable head came back), or while the body was read.
enum class HttpStage { send, body };

struct HttpFailure {
    HttpStage stage;
    errors::Error error;  // the client's own texts, outermost first

    // Where the stage no longer matters, the failure is its error.
    errors::Error to_error() const { return error; }
};

using HttpResult = tv::expected<HttpReply, HttpFailure>;

// A shared handle: copies use one client and its one kept-alive connection. Requests go one
// at a time, each from a single thread, never from two threads at once.
class HttpClient {
public:
    explicit HttpClient(Runtime& runtime);

    // Sends one POST and reads the whole reply with no limit on its size, blocking the
    // calling thread until the exchange is over; returns the reply or a failure.
    // Failures: "builder error" / "failed to parse header value" for a header value holding a
    // control character other than tab; "error sending request for url (URL)" over the
    // connection's own causes; "error decoding response body" over the causes of a body that
    // could not be read to its end.
    HttpResult post(HttpRequest request) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The request URL as the URL Standard serialises it: "http://127.0.0.1", then ":" and the
// port unless it is 80, then the target.
std::string serialised_url(std::uint16_t port, const std::string& target);

}  // namespace bridge
