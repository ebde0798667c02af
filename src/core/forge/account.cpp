#include "forge/account.hpp"

namespace quaylight {

ForgeAccount::ForgeAccount(Kind kind, std::string_view base_url)
    : kind_(kind), base_url_(base_url) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
    legacy_ = base_url_.ends_with("/api/v1");
    key_ = kind_ == Kind::Mock ? "mock" : base_url_;
}

ForgeAccount ForgeAccount::at(std::string_view base_url) {
    return {Kind::Forge, base_url};
}

ForgeAccount ForgeAccount::mock(std::string_view base_url) {
    return {Kind::Mock, base_url};
}

}  // namespace quaylight
