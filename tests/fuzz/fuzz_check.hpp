// A check inside a fuzz target: a failed property aborts, so both libFuzzer and the corpus
// replay report it as a crash with the message.
#pragma once

#include <cstdio>
#include <cstdlib>

// The do/while wrapper makes the check one statement, so it can be the body of an unbraced if.
// Unlike assert, it stays active when NDEBUG is defined.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace quaylight::fuzz {

inline bool valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        // The lead byte's high bits give the length. A stray continuation byte (0x80 to 0xBF) or a
        // byte from 0xF8 up gives 0 and is rejected below.
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        if (len == 0 || i + len > n) return false;
        unsigned cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Well-formed bits can still encode a forbidden value: C0 AF decodes to 0x2F, which fits
        // in one byte, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace quaylight::fuzz
