#pragma once
// A scanning operator delete: every block from operator new carries its size in front; while
// armed, operator delete counts the blocks it frees and looks in each for the secrets it was
// given, before the block goes back to malloc. It replaces the program's global operators, so
// one source file of a test program includes it, and only one.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>

namespace scan {

constexpr std::size_t HEADER = alignof(std::max_align_t);
constexpr std::size_t MAX_NEEDLE = 128;
struct Needle {
    unsigned char bytes[MAX_NEEDLE];
    std::size_t size = 0;
};
constexpr std::size_t MAX_NEEDLES = 2;
Needle needles[MAX_NEEDLES];
std::atomic<bool> armed{false};
std::atomic<std::size_t> freed{0};
std::atomic<std::size_t> holding{0};

// Looks for each of `secrets` (at most MAX_NEEDLES, each at most MAX_NEEDLE bytes) from now
// on, counting afresh.
void arm(std::initializer_list<std::span<const unsigned char>> secrets) {
    if (secrets.size() > MAX_NEEDLES) std::abort();
    std::size_t i = 0;
    for (auto secret : secrets) {
        if (secret.size() > MAX_NEEDLE) std::abort();
        std::memcpy(needles[i].bytes, secret.data(), secret.size());
        needles[i++].size = secret.size();
    }
    for (; i < MAX_NEEDLES; ++i) needles[i].size = 0;
    freed = 0;
    holding = 0;
    armed = true;
}

// A password in the forms it could take: UTF-8 and UTF-16LE (of an ASCII text).
void arm_text(const char* password) {
    const std::size_t n = std::strlen(password);
    if (n * 2 > MAX_NEEDLE) std::abort();
    unsigned char wide[MAX_NEEDLE];
    for (std::size_t i = 0; i < n; ++i) {
        wide[2 * i] = static_cast<unsigned char>(password[i]);
        wide[2 * i + 1] = 0;
    }
    arm({std::span(reinterpret_cast<const unsigned char*>(password), n), std::span(wide, 2 * n)});
}

void check(const unsigned char* p, std::size_t n) {
    ++freed;
    for (const auto& needle : needles) {
        if (needle.size == 0 || n < needle.size) continue;
        if (std::search(p, p + n, needle.bytes, needle.bytes + needle.size) != p + n) {
            ++holding;
            return;
        }
    }
}

void* allocate(std::size_t n) {
    auto* base = static_cast<unsigned char*>(std::malloc(n + HEADER));
    if (!base) throw std::bad_alloc();
    std::memcpy(base, &n, sizeof n);
    return base + HEADER;
}

void release(void* p) noexcept {
    if (!p) return;
    auto* base = static_cast<unsigned char*>(p) - HEADER;
    if (armed.load(std::memory_order_relaxed)) {
        std::size_t n;
        std::memcpy(&n, base, sizeof n);
        check(static_cast<unsigned char*>(p), n);
    }
    std::free(base);
}

}  // namespace scan

void* operator new(std::size_t n) { return scan::allocate(n); }
void* operator new[](std::size_t n) { return scan::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return scan::allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return scan::allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { scan::release(p); }
void operator delete[](void* p) noexcept { scan::release(p); }
void operator delete(void* p, std::size_t) noexcept { scan::release(p); }
void operator delete[](void* p, std::size_t) noexcept { scan::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { scan::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { scan::release(p); }
