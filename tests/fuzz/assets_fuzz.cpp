// Asset path resolution: every request path is answered from the table and from nothing
// else: the body is always the content of one of the table's entries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string> contents = [] {
        std::vector<std::string> all;
        for (const auto& asset : quaylight::assets::table()) {
            auto served = quaylight::assets::serve(asset.key);
            FUZZ_CHECK(served.has_value());
            all.push_back(served->body);
        }
        return all;
    }();
    std::string_view path(reinterpret_cast<const char*>(data), size);
    auto served = quaylight::assets::serve(path);
    FUZZ_CHECK(served.has_value());  // "/index.html" is always there to fall back on
    bool known = false;
    for (const auto& c : contents) known = known || c == served->body;
    FUZZ_CHECK(known);
    return 0;
}
