// Escape removal on any valid UTF-8 text: valid UTF-8 out, never longer, no ESC left, and
// text without ESC passes unchanged.
#include <cstdint>
#include <string_view>

#include "follow/strip_ansi.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!quaylight::fuzz::valid_utf8(data, size)) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string out = quaylight::follow::strip_ansi_codes(in);
    FUZZ_CHECK(out.size() <= in.size());
    FUZZ_CHECK(quaylight::fuzz::valid_utf8(reinterpret_cast<const unsigned char*>(out.data()),
                                           out.size()));
    FUZZ_CHECK(out.find('\x1b') == std::string::npos);
    if (in.find('\x1b') == std::string_view::npos) FUZZ_CHECK(out == in);
    return 0;
}
