// Decoding a log body by its Content-Type: any bytes under any label give valid UTF-8.
#include <cstdint>
#include <string_view>

#include "forge/charset.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view labels[] = {"",
                                                  "text/plain",
                                                  "text/plain; charset=utf-8",
                                                  "text/plain; charset=ISO-8859-1",
                                                  "text/plain; charset=windows-1252",
                                                  "text/plain; charset=utf-16le",
                                                  "text/plain; charset=utf-16be",
                                                  "text/plain; charset=\"UTF-16\"",
                                                  "text/plain; charset=koi8-r",
                                                  "text/plain;charset=us-ascii"};
    if (size == 0) return 0;
    // The first byte only picks the label and the rest is the body, so a body can be replayed
    // under another label by changing one byte: 7 gives the quoted "UTF-16" label, and 10 wraps
    // round to the empty one. Reordering or adding labels changes what existing corpus files test.
    // The size check above keeps size - 1 from wrapping to a huge length.
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string out =
        quaylight::charset::decode_body(bytes, labels[data[0] % std::size(labels)]);
    // valid_utf8 decodes the output by itself, without calling the charset code it checks.
    FUZZ_CHECK(quaylight::fuzz::valid_utf8(reinterpret_cast<const unsigned char*>(out.data()),
                                           out.size()));
    return 0;
}
