/*
 * Normalizes the base URL once and derives from it the API generation and the key that tells
 * accounts apart.
 */
#include "forge/account.hpp"

#include <utility>

namespace quaylight {

ForgeAccount::ForgeAccount(Kind kind, std::string_view base_url)
    : kind_(kind), base_url_(base_url) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
    // Must follow the slash stripping: a path given as "/api/v1//" counts as legacy too.
    legacy_ = base_url_.ends_with("/api/v1");
    key_ = kind_ == Kind::Mock ? "mock" : base_url_;
}

ForgeAccount ForgeAccount::with_id(std::string id) const {
    ForgeAccount copy = *this;
    copy.id_ = std::move(id);
    // Rebuilt from the endpoint instead of extended, so a second with_id replaces the first:
    // "mock#a1" becomes "mock#a2".
    copy.key_ = kind_ == Kind::Mock ? "mock" : base_url_;
    if (!copy.id_.empty()) copy.key_ += "#" + copy.id_;
    return copy;
}

ForgeAccount ForgeAccount::at(std::string_view base_url) {
    return {Kind::Forge, base_url};
}

ForgeAccount ForgeAccount::mock(std::string_view base_url) {
    return {Kind::Mock, base_url};
}

}  // namespace quaylight
