#pragma once
// The part of ASN.1 DER that CredSSP and SPNEGO use: single-byte tags, definite lengths of up
// to four length octets. Every length read from the wire is checked against the bytes that are
// really there before it is used.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "errors/error.hpp"

namespace auth::der {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Universal tags, and the context-specific constructed tags [0] to [5].
inline constexpr std::uint8_t INTEGER = 0x02;
inline constexpr std::uint8_t BIT_STRING = 0x03;
inline constexpr std::uint8_t OCTET_STRING = 0x04;
inline constexpr std::uint8_t OID = 0x06;
inline constexpr std::uint8_t ENUMERATED = 0x0a;
inline constexpr std::uint8_t SEQUENCE = 0x30;
inline constexpr std::uint8_t APPLICATION_0 = 0x60;  // [APPLICATION 0] constructed
constexpr std::uint8_t context(unsigned n) { return std::uint8_t(0xa0 | n); }

// ---- encoding ----

// Appends tag, length and content.
void put(Bytes& out, std::uint8_t tag, View content);
Bytes tlv(std::uint8_t tag, View content);
// A constructed element whose content is the given encoded elements, one after the other.
Bytes constructed(std::uint8_t tag, std::initializer_list<View> parts);
// The shortest two's-complement content, as DER requires.
Bytes integer(std::int64_t value);
Bytes octet_string(View content);
// [n] EXPLICIT around one encoded element.
Bytes explicit_tag(unsigned n, View inner);

// The size of the tag and length octets in front of `content_size` content bytes.
std::size_t header_size(std::size_t content_size);
// Writes those octets at `out` (which has header_size(content_size) bytes of room) and returns
// the position after them. With it a caller builds an encoding in a buffer of its own, such as
// secret bytes, where the helpers above would leave copies in freed vectors.
std::uint8_t* put_header(std::uint8_t* out, std::uint8_t tag, std::size_t content_size);

// ---- decoding ----

struct Element {
    std::uint8_t tag = 0;
    View content;
    std::size_t size = 0;  // header and content
};

// The element at the start of `in`. Fails on a multi-byte tag, an indefinite or over-long
// length, or fewer bytes than the length announces ("truncated DER element").
errors::Result<Element> read(View in);

// How many bytes the element at the start of `in` takes, from its header alone: none while
// the header itself is incomplete. Fails like read() on a header that can never be valid.
errors::Result<std::optional<std::size_t>> element_size(View in);

// Walks the elements inside one constructed element, in order.
class Reader {
public:
    explicit Reader(View content) : rest_(content) {}
    bool empty() const { return rest_.empty(); }
    // The next element, which must carry `tag`.
    errors::Result<View> expect(std::uint8_t tag);
    // The next element if it carries `tag`; none (and nothing consumed) otherwise.
    errors::Result<std::optional<View>> optional(std::uint8_t tag);
    // The next element, whatever its tag.
    errors::Result<Element> any();
    // Fails unless every element was consumed.
    errors::Result<void> finish() const;

private:
    View rest_;
};

// The contents of an INTEGER that fits in 64 bits.
errors::Result<std::int64_t> to_integer(View content);
// `[n] EXPLICIT` content that holds exactly one element with `tag`: that element's content.
errors::Result<View> unwrap_explicit(View explicit_content, std::uint8_t tag);

// `[n] EXPLICIT OCTET STRING` content: a copy of the octets.
errors::Result<Bytes> explicit_octets(View explicit_content);

// The error of a failed result under one more context text.
template <class T>
tv::unexpected<errors::Error> in(errors::Result<T>&& failed, const char* what) {
    return tv::unexpected(std::move(failed).error().context(what));
}

}  // namespace auth::der
