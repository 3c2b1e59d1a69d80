#include "rdp/desktop_image.hpp"
