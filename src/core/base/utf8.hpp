// UTF-8 as Unicode defines it: overlong forms, surrogates (U+D800..U+DFFF) and values past
// U+10FFFF are ill-formed; U+0000 and the noncharacters are valid characters. Pure functions,
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace quaylight::utf8 {

bool is_valid(std::string_view text);

// The text with every maximal ill-formed piece (a lead byte and the continuation bytes that
// still fitted it) replaced by one U+FFFD, as browsers decode; valid text comes back unchanged.
std::string replace_invalid(std::string_view text);

// Appends the code point, which must be a Unicode scalar value, in UTF-8.
void append(std::string& out, char32_t code);

}  // namespace quaylight::utf8
