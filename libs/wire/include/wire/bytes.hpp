#pragma once
// Bounds-checked reading and appending of wire integers, for every protocol layer (RDP's PDUs,
// NTLM's messages, the codecs' streams). Every read checks the remaining length first and
// reports a short buffer as a failure instead of reading past the end; decoders turn that into
// "need more bytes" or a decode error as their framing requires.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace wire {

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    std::size_t remaining() const noexcept { return data_.size() - pos_; }
    std::size_t position() const noexcept { return pos_; }
    bool empty() const noexcept { return remaining() == 0; }
    bool has(std::size_t n) const noexcept { return remaining() >= n; }
    std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

    // Each read returns false (and consumes nothing) when too few bytes remain.
    bool u8(std::uint8_t& v) noexcept {
        if (!has(1)) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16le(std::uint16_t& v) noexcept { return le(v); }
    bool u32le(std::uint32_t& v) noexcept { return le(v); }
    bool u64le(std::uint64_t& v) noexcept { return le(v); }
    bool u16be(std::uint16_t& v) noexcept { return be(v); }
    bool u32be(std::uint32_t& v) noexcept { return be(v); }
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) noexcept {
        if (!has(n)) return false;
        out = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool skip(std::size_t n) noexcept {
        if (!has(n)) return false;
        pos_ += n;
        return true;
    }

private:
    template <class T>
    bool le(T& v) noexcept {
        if (!has(sizeof(T))) return false;
        T r = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) r |= T(data_[pos_ + i]) << (8 * i);
        v = r;
        pos_ += sizeof(T);
        return true;
    }
    template <class T>
    bool be(T& v) noexcept {
        if (!has(sizeof(T))) return false;
        T r = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) r = T(r << 8) | T(data_[pos_ + i]);
        v = r;
        pos_ += sizeof(T);
        return true;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    Writer() = default;
    explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}

    std::vector<std::uint8_t>& buffer() noexcept { return *out_; }
    std::size_t size() const noexcept { return out_->size(); }

    Writer& u8(std::uint8_t v) {
        out_->push_back(v);
        return *this;
    }
    Writer& u16le(std::uint16_t v) { return le(v); }
    Writer& u32le(std::uint32_t v) { return le(v); }
    Writer& u64le(std::uint64_t v) { return le(v); }
    Writer& u16be(std::uint16_t v) { return be(v); }
    Writer& u32be(std::uint32_t v) { return be(v); }
    Writer& bytes(std::span<const std::uint8_t> b) {
        out_->insert(out_->end(), b.begin(), b.end());
        return *this;
    }
    Writer& zeros(std::size_t n) {
        out_->insert(out_->end(), n, 0);
        return *this;
    }
    // Overwrites earlier bytes, for length fields known only after the body is written.
    void put_u16le_at(std::size_t at, std::uint16_t v) {
        (*out_)[at] = std::uint8_t(v);
        (*out_)[at + 1] = std::uint8_t(v >> 8);
    }
    void put_u16be_at(std::size_t at, std::uint16_t v) {
        (*out_)[at] = std::uint8_t(v >> 8);
        (*out_)[at + 1] = std::uint8_t(v);
    }
    void put_u32le_at(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) (*out_)[at + i] = std::uint8_t(v >> (8 * i));
    }

private:
    template <class T>
    Writer& le(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) out_->push_back(std::uint8_t(v >> (8 * i)));
        return *this;
    }
    template <class T>
    Writer& be(T v) {
        for (std::size_t i = sizeof(T); i-- > 0;) out_->push_back(std::uint8_t(v >> (8 * i)));
        return *this;
    }
    std::vector<std::uint8_t> own_;
    std::vector<std::uint8_t>* out_ = &own_;
};

}  // namespace wire
