#pragma once
// Named byte vectors of a test fixture file. The format: a line "= name" starts a vector, the
// hex pairs of the lines below it (spaces between them allowed) are its bytes, lines starting
// with "#" and empty lines are notes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using Vectors = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// Every vector of the file at `path`. Throws std::runtime_error when the file cannot be read,
// names a vector twice, has bytes before the first name, or a line that is not hex pairs.
Vectors read_vector_file(const std::filesystem::path& path);

#ifdef TV_TEST_VECTORS_DIR
// The file `name` of the test's vector folder, the one its CMake target names.
inline Vectors read_vectors(std::string_view name) {
    return read_vector_file(std::filesystem::path(TV_TEST_VECTORS_DIR) / name);
}
#endif

}  // namespace test_support
