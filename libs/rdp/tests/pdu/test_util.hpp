#pragma once
// Helpers of the PDU tests: hex vectors and the check that every cut-short PDU fails cleanly.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wire/hex.hpp"

namespace rdp::test {

using wire::hex;

// The named byte vectors of a fixture file: "= name" starts a vector, the hex pairs of the
// lines below it are its bytes, lines starting with "#" are notes. Throws when the file cannot
// be read or names a vector twice.
inline std::map<std::string, std::vector<std::uint8_t>> read_vectors(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::map<std::string, std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t>* current = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '=') {
            const auto start = line.find_first_not_of(" ", 1);
            const std::string name = start == std::string::npos ? "" : line.substr(start);
            auto [it, fresh] = out.try_emplace(name);
            if (!fresh) throw std::runtime_error(path + " names " + name + " twice");
            current = &it->second;
            continue;
        }
        if (!current) throw std::runtime_error(path + " has bytes before the first name");
        std::size_t digits = 0;
        for (char c : line) {
            if (std::isxdigit(static_cast<unsigned char>(c))) ++digits;
            else if (c != ' ' && c != '\t' && c != '\r')
                throw std::runtime_error(path + ": not a hex line: " + line);
        }
        if (digits % 2) throw std::runtime_error(path + ": odd number of hex digits: " + line);
        const auto bytes = hex(line);
        current->insert(current->end(), bytes.begin(), bytes.end());
    }
    return out;
}

// Every strict prefix of `pdu` must be refused by `decode` (and must not crash).
template <class F>
void expect_every_prefix_fails(const std::vector<std::uint8_t>& pdu, F decode) {
    for (std::size_t n = 0; n < pdu.size(); ++n) {
        std::vector<std::uint8_t> cut(pdu.begin(), pdu.begin() + n);
        auto r = decode(std::span<const std::uint8_t>(cut));
        EXPECT_FALSE(r.has_value()) << "prefix of " << n << " bytes was accepted";
    }
}

}  // namespace rdp::test
