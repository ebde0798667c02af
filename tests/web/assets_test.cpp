// The asset table holds exactly the page build output, and a request path can only ever reach
// a key of that table.
#include "assets/assets.hpp"

#include <gtest/gtest.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace fs = std::filesystem;
using quaylight::assets::serve;
using quaylight::assets::table;

namespace {

// The files the page build wrote, by key.
std::map<std::string, std::string> built_pages() {
    std::map<std::string, std::string> files;
    const fs::path root = QUAYLIGHT_PAGES_DIR;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files["/" + entry.path().lexically_relative(root).generic_string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

// The built file of that kind the document names (the entry script, not a page's own).
std::string key_with_extension(const std::map<std::string, std::string>& files,
                               std::string_view ext) {
    for (const auto& [key, body] : files) {
        if ((key.starts_with("/assets/index-") || ext == ".svg") && key.starts_with("/assets/") &&
            key.ends_with(ext))
            return key;
    }
    return {};
}

std::string encode_dash(std::string key) {
    const size_t dash = key.find('-');
    return dash == std::string::npos ? key : key.replace(dash, 1, "%2D");
}

class AssetsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pages = new std::map<std::string, std::string>(built_pages()); }
    static void TearDownTestSuite() { delete pages; }
    static const std::string& index() { return pages->at("/index.html"); }
    // Which built file a body is, so that a failure names a key instead of printing bundles.
    static std::string key_of(const std::string& body) {
        for (const auto& [key, content] : *pages) {
            if (content == body) return key;
        }
        return "<no built file>";
    }
    static std::map<std::string, std::string>* pages;
};
std::map<std::string, std::string>* AssetsTest::pages = nullptr;

TEST_F(AssetsTest, TableHoldsEveryBuiltFileCompressed) {
    // The document, the stylesheet, the icon, the entry script, the hooks both pages share and
    // each page's own script, loaded only by its window.
    ASSERT_EQ(pages->size(), 7u) << "document, stylesheet, icon and four scripts";
    for (std::string_view page : {"/assets/SettingsPage-", "/assets/DeployLogPage-"}) {
        EXPECT_TRUE(std::ranges::any_of(*pages, [&](const auto& file) {
            return file.first.starts_with(page) && file.first.ends_with(".js");
        })) << page;
    }
    ASSERT_EQ(table().size(), pages->size());
    for (const auto& asset : table()) {
        ASSERT_TRUE(pages->contains(std::string(asset.key))) << asset.key;
        const std::string& original = pages->at(std::string(asset.key));
        EXPECT_NE(
            std::string(reinterpret_cast<const char*>(asset.stored.data()), asset.stored.size()),
            original)
            << asset.key << " is stored uncompressed";
        const auto served = serve(asset.key);
        ASSERT_TRUE(served) << served.error();
        EXPECT_EQ(key_of(served->body), asset.key);
    }
    for (std::string_view ext : {".js", ".css", ".svg"}) {
        EXPECT_FALSE(key_with_extension(*pages, ext).empty()) << "no hashed " << ext << " file";
    }
}

TEST_F(AssetsTest, BuiltDocumentNamesTheHashedFiles) {
    for (std::string_view ext : {".js", ".css", ".svg"}) {
        const std::string key = key_with_extension(*pages, ext);
        EXPECT_NE(index().find("\"" + key + "\""), std::string::npos) << key;
    }
}

struct Case {
    std::string path;
    std::string expected_key;  // "" for the document
    std::string mime_type;
};

TEST_F(AssetsTest, ResolvesRequestPaths) {
    const std::string js = key_with_extension(*pages, ".js");
    const std::string css = key_with_extension(*pages, ".css");
    const std::string svg = key_with_extension(*pages, ".svg");
    const std::string long_path = "/" + std::string(100000, 'a') + ".js";
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"index.html?view=deploy-log", "/index.html", "text/html"},
        {"/index.html?view=settings#top", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/settings/", "/index.html", "text/html"},
        {js, js, "text/javascript"},
        {css, css, "text/css"},
        {svg, svg, "image/svg+xml"},
        {js + "/", js, "text/javascript"},
        {js + "?v=1", js, "text/javascript"},
        {js + "#x", js, "text/javascript"},
        // Percent-encoded names resolve to the same key.
        {encode_dash(js), js, "text/javascript"},
        {"/%69ndex.html", "/index.html", "text/html"},
        {"/assets%2F" + svg.substr(8), svg, "image/svg+xml"},
        // Nothing outside the table: dot segments and encoded ones are plain missing keys.
        {"..", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},
        {"/%2e%2e/", "/index.html", "text/html"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
        {"/assets/../../CMakeLists.txt", "/index.html", "text/html"},
        {"/assets/..%2f..%2fpasswd.js", "/index.html", "text/javascript"},
        {long_path, "/index.html", "text/javascript"},
        // A missing file falls back to the document; the requested extension picks the type.
        {"/missing.css", "/index.html", "text/css"},
        {"/missing.png", "/index.html", "text/html"},
        {"/assets", "/index.html", "text/html"},
        {"/%ff%fe.svg", "/index.html", "image/svg+xml"},
        {"/bad%zzescape%", "/index.html", "text/html"},
        {"/.js", "/index.html", "text/html"},
        {"/ASSETS/X.JS", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        const auto served = serve(c.path);
        ASSERT_TRUE(served) << served.error();
        EXPECT_EQ(key_of(served->body), c.expected_key);
        EXPECT_EQ(served->mime_type, c.mime_type);
    }
}

TEST_F(AssetsTest, PercentDecodingTakesOneTrailingSlashOnly) {
    // The slash is removed before decoding, so an encoded one is part of the name.
    EXPECT_EQ(key_of(serve("/index.html//")->body), "/index.html");
    const std::string js = key_with_extension(*pages, ".js");
    const auto served = serve(js + "%2F");
    ASSERT_TRUE(served);
    EXPECT_EQ(key_of(served->body), "/index.html")
        << "an encoded trailing slash names a different key";
}

}  // namespace
