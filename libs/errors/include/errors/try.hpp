#pragma once
// TRY: pass a failure up. `TRY(expr)` evaluates `expr`, an expected; on a failure the
// enclosing function returns that failure, otherwise the TRY expression is the value (nothing
// for an expected<void>):
//
//     auto payload = TRY(decode_x224_data(pdu));       // a value
//     TRY(r.expect_colon());                           // no value
//     auto key = TRY(derive_key(...), "session key");  // the failure under a context text
//
// The failure is returned as it is when the function's error type is the same, or converted
// once at this edge when it is not: an errors::Error is made from any error type that says
// how with a `to_error()`. With a context text the failure always becomes an errors::Error
// with that text as its outermost context, so the enclosing function must return a Result.
//
// A statement expression (g++ and clang, mingw-w64 included); `__extension__` keeps
// -Wpedantic quiet about it. Not for coroutines: a TRY cannot co_return.

#include <string>
#include <type_traits>
#include <utility>

#include "errors/error.hpp"

namespace errors::detail {

template <class E>
Error as_error(E&& e) {
    if constexpr (std::is_same_v<std::remove_cvref_t<E>, Error>) return std::forward<E>(e);
    else return e.to_error();
}

template <class E>
tv::unexpected<std::remove_cvref_t<E>> try_failure(E&& e) {
    return tv::unexpected<std::remove_cvref_t<E>>(std::forward<E>(e));
}
template <class E>
tv::unexpected<Error> try_failure(E&& e, std::string outer) {
    return tv::unexpected(as_error(std::forward<E>(e)).context(std::move(outer)));
}

template <class T, class E>
T try_value(tv::expected<T, E>&& r) {
    return std::move(*r);
}
template <class E>
void try_value(tv::expected<void, E>&&) {}

}  // namespace errors::detail

#define TRY(expr, ...)                                                             \
    __extension__({                                                                \
        auto errors_try_result_ = (expr);                                          \
        if (!errors_try_result_)                                                   \
            return ::errors::detail::try_failure(                                  \
                std::move(errors_try_result_).error() __VA_OPT__(, ) __VA_ARGS__); \
        ::errors::detail::try_value(std::move(errors_try_result_));                \
    })
