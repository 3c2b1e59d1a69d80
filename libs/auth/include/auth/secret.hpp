#pragma once
// The authentication library's names for the secret-bytes type of the byte layer, which every
// layer shares (see wire/secret.hpp).

#include "wire/secret.hpp"

namespace auth {

using wire::SecretBytes;
using wire::SecretText;
using wire::wipe;

}  // namespace auth
