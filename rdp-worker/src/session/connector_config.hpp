#pragma once
// The connection settings the worker hands to the RDP client stack: six values from the
// Connect command, every other value fixed.

#include <cstdint>
#include <optional>
#include <string>

#include "rdp/connector/settings.hpp"

namespace worker {

inline constexpr const char* CLIENT_NAME = "Torvanel";

// Copies the texts it is given; cannot fail and checks nothing.
rdp::ConnectorSettings build_connector_config(const std::string& username,
                                              const wire::SecretText& password,
                                              const std::optional<std::string>& domain,
                                              std::uint16_t width, std::uint16_t height,
                                              bool enable_credssp);

}  // namespace worker
