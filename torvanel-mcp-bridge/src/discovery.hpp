#pragma once
// Finding the host application: its port and bearer token, published in two small files in
// its per-user folder, and the HTTP client that every forwarded call uses.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http_client.hpp"

namespace bridge {

inline constexpr std::string_view DATA_FOLDER_NAME = "Torvanel";

// The bridge's connection data for the host application, created whole by load_host.
struct HostConn {
    std::string token;  // never printed: it goes only into the authorization header
    HttpClient client;
    std::uint16_t port;
};

// Looks the folder up, reads both files afresh and creates the client. Failures:
//   "cannot determine Torvanel data directory"
//   "mcp-port file not found — is Torvanel running?" over the I/O error's text
//   "mcp-token file not found — is Torvanel running?" over the I/O error's text
//   "mcp-port contains invalid port number" over the parse error of parse_port
errors::Result<HostConn> load_host(Runtime& runtime);

// The whole file as UTF-8 text. Failures: the I/O error's text ("<system message> (os error
// N)"), or "stream did not contain valid UTF-8".
errors::Result<std::string> read_text_file(const std::filesystem::path& path);

// An unsigned 16-bit decimal number with an optional leading "+". Failures: "cannot parse
// integer from empty string", "invalid digit found in string", "number too large to fit in
// target type"; the first offending character decides which.
errors::Result<std::uint16_t> parse_port(std::string_view text);

}  // namespace bridge
