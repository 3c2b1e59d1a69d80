#include "platform/env.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include "wire/utf16.hpp"
#include "wire/utf8.hpp"

namespace platform {

#ifdef _WIN32

tv::expected<std::string, EnvFailure> env_text(std::string_view name) {
    const std::wstring wide_name(name.begin(), name.end());
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                static_cast<DWORD>(value.size()));
        // 0 is an empty value too; only the error code tells it from a missing one.
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
            return tv::unexpected(EnvFailure::not_set);
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        // Too small: n is the size needed, terminator included. Another thread may grow the
        // value meanwhile, hence the loop.
        value.resize(n);
    }
    auto text = wire::utf8_from_utf16(value);
    if (!text) return tv::unexpected(EnvFailure::not_unicode);
    return std::move(*text);
}

#else

tv::expected<std::string, EnvFailure> env_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return tv::unexpected(EnvFailure::not_set);
    if (!wire::is_utf8(value)) return tv::unexpected(EnvFailure::not_unicode);
    return std::string(value);
}

#endif

}  // namespace platform
