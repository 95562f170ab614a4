#pragma once
// Opens an address, or a local folder or file given by its absolute path,
// with the system's default handler for it (browser, mail program, file
// manager).

#include <string_view>

#include "common/result.h"

namespace tovra::platform::window {

Status open_with_default_handler(std::string_view address_or_path);

}  // namespace tovra::platform::window
