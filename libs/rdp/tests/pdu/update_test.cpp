// The bitmap update's rectangle list: what a short update may claim before anything is sized
// for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "rdp/pdu/update.hpp"
#include "errors/testing/matchers.hpp"

using errors::testing::Succeeded;

// The replacements below pair malloc with free; g++ sees only the inlined free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// The largest single allocation made while `watching` is set: a rectangle count from the wire
// must not size a buffer that the data cannot fill.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
}  // namespace

void* operator new(std::size_t n) {
    if (watching.load(std::memory_order_relaxed) && n > largest.load(std::memory_order_relaxed))
        largest.store(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bitmap_update(std::uint16_t count, const Bytes& rects) {
    Bytes out{0x01, 0x00, std::uint8_t(count), std::uint8_t(count >> 8)};
    out.insert(out.end(), rects.begin(), rects.end());
    return out;
}

// One 1 x 1 uncompressed 16 bpp rectangle at (2, 3).
const Bytes ONE_RECT{2, 0, 3, 0, 2, 0, 3, 0, 1, 0, 1, 0, 16, 0, 0, 0, 2, 0, 0xFF, 0x7F};

TEST(BitmapUpdate, CountIsCheckedAgainstTheDataBeforeAnythingIsSized) {
    struct Case {
        const char* name;
        std::uint16_t count;
        Bytes rects;
        const char* error;  // null when the update decodes
    };
    const Case cases[] = {
        {"AllTheRectanglesItClaims", 2,
         [] {
             Bytes b = ONE_RECT;
             b.insert(b.end(), ONE_RECT.begin(), ONE_RECT.end());
             return b;
         }(),
         nullptr},
        {"NoRectangles", 0, {}, nullptr},
        {"MaximumCountWithOneRectangle", 0xFFFF, ONE_RECT,
         "[bitmap update] decode error: more rectangles than the update holds"},
        {"CountWithoutData",
         1,
         {},
         "[bitmap update] decode error: more rectangles than the update holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pdu = bitmap_update(c.count, c.rects);
        largest = 0;
        watching = true;
        auto r = rdp::pdu::decode_bitmap_update(pdu);
        watching = false;
        if (!c.error) {
            ASSERT_THAT(r, Succeeded());
            EXPECT_EQ(r->size(), c.count);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_error().one_line(), c.error);
        // Nothing near 65535 rectangles' worth of list was reserved on the wire's word.
        EXPECT_LT(largest.load(), 4096u);
    }
}

}  // namespace
