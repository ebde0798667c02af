// Turning a text response body into UTF-8 by the character set its Content-Type names.
// Labels follow the web's encoding rules, under which "iso-8859-1", "latin1" and "us-ascii"
// all mean windows-1252 (servers that say Latin-1 usually send windows-1252).
#pragma once

#include <string>
#include <string_view>

namespace quaylight::charset {

// A byte-order mark at the start wins over the Content-Type and is removed; an unnamed or
// unknown charset means UTF-8; bytes that do not decode become U+FFFD. Cannot fail.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace quaylight::charset
