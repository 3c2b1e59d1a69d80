#include "test_support/vector_file.hpp"

#include <fstream>
#include <stdexcept>

namespace test_support {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Vectors read_vector_file(const std::filesystem::path& path) {
    const std::string where = path.string();
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + where);
    Vectors out;
    std::vector<std::uint8_t>* current = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '=') {
            const auto start = line.find_first_not_of(" ", 1);
            const std::string name = start == std::string::npos ? "" : line.substr(start);
            auto [it, fresh] = out.try_emplace(name);
            if (!fresh) throw std::runtime_error(where + " names " + name + " twice");
            current = &it->second;
            continue;
        }
        if (!current) throw std::runtime_error(where + " has bytes before the first name");
        int high = -1;
        for (char c : line) {
            const int v = digit_value(c);
            if (v < 0) {
                if (c == ' ' || c == '\t' || c == '\r') continue;
                throw std::runtime_error(where + ": not a hex line: " + line);
            }
            if (high < 0) {
                high = v;
            } else {
                current->push_back(static_cast<std::uint8_t>(high << 4 | v));
                high = -1;
            }
        }
        if (high >= 0) throw std::runtime_error(where + ": odd number of hex digits: " + line);
    }
    return out;
}

}  // namespace test_support
