#pragma once
// Secret bytes: a password, a key, or an encoding that holds one. The one owner of such bytes
// in every layer from the host's Connect command to the NTLM and Kerberos keys.
//
// - The buffer is zeroed before it is freed: on destruction, on assignment over it and when it
//   is cleared. Moving hands the buffer itself over, so no copy is left behind in the source.
// - It cannot be copied by accident: there is no copy constructor; clone() says so.
// - Its size is fixed when it is made: a std::string or std::vector that grew would free its
//   old buffer unzeroed.
// - It has no conversion to text for logging, and no stream operator.
//
// Header-only and in the byte layer, so that every layer (the RDP stack's PDUs and the worker's
// commands included) can hold one without depending on the authentication library.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace wire {

// Zeroes `n` bytes at `p` in a way the compiler cannot drop as a dead store.
inline void wipe(void* p, std::size_t n) {
    if (!p || !n) return;
    volatile std::uint8_t* b = static_cast<volatile std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size)
        : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
        if (size_) std::memcpy(data_.get(), bytes.data(), size_);
    }
    // A text written into the source, as tests and fixed inputs have them: nothing to protect
    // in the literal itself, so the conversion may be implicit.
    SecretBytes(const char* literal) : SecretBytes(from_text(literal)) {}  // NOLINT
    // The bytes of a text (UTF-8 for a password).
    static SecretBytes from_text(std::string_view text) {
        return SecretBytes(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    ~SecretBytes() { clear(); }

    SecretBytes(SecretBytes&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            clear();
            data_ = std::move(other.data_);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    // A deliberate second copy.
    SecretBytes clone() const { return SecretBytes(view()); }

    void clear() {
        wipe(data_.get(), size_);
        data_.reset();
        size_ = 0;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::span<const std::uint8_t> view() const { return {data_.get(), size_}; }
    std::span<std::uint8_t> mutable_view() { return {data_.get(), size_}; }
    // The bytes read as text (a password's UTF-8), for the code that encodes it.
    std::string_view text() const {
        return size_ ? std::string_view(reinterpret_cast<const char*>(data_.get()), size_)
                     : std::string_view();
    }

    // For tests; MACs and other values an attacker could probe are compared with CRYPTO_memcmp.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return a.size_ == b.size_ &&
               (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
    }
    friend bool operator==(const SecretBytes& a, std::string_view text) { return a.text() == text; }
    friend bool operator==(const SecretBytes& a, const char* text) {
        return a.text() == std::string_view(text);
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// A password: secret bytes that hold UTF-8.
using SecretText = SecretBytes;

}  // namespace wire
