#pragma once
// The targets of the worker's own log events. The default filter admits these two and no
// library's.

#include <string_view>

namespace worker {

// Start-up and the end of a failed session.
inline constexpr std::string_view WORKER_TARGET = "torvanel_rdp_worker";
// Everything the session driver reports on its way.
inline constexpr std::string_view SESSION_TARGET = "torvanel_rdp_worker::session";

}  // namespace worker
