// Terminal escape removal for deployment logs. Works on bytes: ESC, "[" and the ASCII letters
// never occur inside a multi-byte UTF-8 sequence, so dropping whole escape sequences byte by
// byte always cuts the text at character boundaries and keeps it valid UTF-8.
#include <cstring>

#include "follow/strip_ansi.hpp"

namespace quaylight::follow {

namespace {

constexpr char escape = '\x1b';

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string strip_ansi_codes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    const std::size_t size = text.size();
    while (pos < size) {
        const void* found = std::memchr(text.data() + pos, escape, size - pos);
        if (found == nullptr) {
            out.append(text.substr(pos));
            break;
        }
        const auto esc = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        out.append(text.substr(pos, esc - pos));
        pos = esc + 1;
        // Any escape other than ESC "[" loses only the ESC; what follows is read as usual.
        if (pos < size && text[pos] == '[') {
            ++pos;
            while (pos < size && !is_ascii_letter(text[pos])) {
                ++pos;
            }
            if (pos < size) {
                ++pos;  // the letter that ends the sequence
            }
        }
    }
    return out;
}

}  // namespace quaylight::follow
