#pragma once
// Where the host application keeps its per-user files. On Windows that is the roaming
// application-data folder; elsewhere the XDG configuration folder stands in for it.

#include <filesystem>
#include <optional>

namespace bridge {

// The per-user folder, or nothing when the system cannot name one.
std::optional<std::filesystem::path> roaming_app_data_folder();

}  // namespace bridge
