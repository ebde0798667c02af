// Cleaning a deployment log of the terminal escape sequences that deploy scripts print.
#pragma once

#include <string>
#include <string_view>

namespace quaylight::follow {

// Removes terminal escape sequences: ESC "[" ... up to and including the first ASCII letter;
// any other ESC alone. Valid UTF-8 in, valid UTF-8 out; one pass.
std::string strip_ansi_codes(std::string_view text);

}  // namespace quaylight::follow
