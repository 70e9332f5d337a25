/*
 * Checks how a requested address becomes a built-in asset: the path is cleaned, looked up in a
 * table with fallbacks, unpacked and given a content type. The table is made here from
 * Brotli-compressed text, so lookup and unpacking are tested together without the real build
 * output. The security policy is compared as a whole string.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// The size variable works both ways: it holds the buffer's capacity on entry and the number of
// bytes written on return, to which the buffer is then cut.
std::vector<std::uint8_t> compress(const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(Assets, RequestPathDropsTheQueryAndDecodes) {
    EXPECT_EQ(assets::request_path(""), "/index.html");
    EXPECT_EQ(assets::request_path("/"), "/index.html");
    EXPECT_EQ(assets::request_path("index.html?view=popover"), "/index.html");
    EXPECT_EQ(assets::request_path("/index.html?view=hud&on=1&warn=none#x"), "/index.html");
    EXPECT_EQ(assets::request_path("/assets/a%20b.js"), "/assets/a b.js");
    // Malformed escapes stay as typed: "zz" is not hexadecimal and "%4" lacks its second digit.
    EXPECT_EQ(assets::request_path("/bad%zz%4"), "/bad%zz%4");
}

TEST(Assets, UnknownPathsFallBackToThePage) {
    const std::string page = "<html>page</html>";
    const std::string script = std::string(4000, 'x') + "console.log(1)";
    const auto page_bytes = compress(page);
    const auto script_bytes = compress(script);
    // Each entry refers to a compressed buffer above, which must outlive the table, and gives the
    // size of the text once unpacked.
    const std::vector<assets::Asset> table{
        {"/index.html", page_bytes, page.size()},
        {"/about.html", page_bytes, page.size()},
        {"/guide/index.html", page_bytes, page.size()},
        {"/assets/index-CStw26Q8.js", script_bytes, script.size()},
    };
    EXPECT_EQ(assets::find(table, "/assets/index-CStw26Q8.js")->path, "/assets/index-CStw26Q8.js");
    // These lines cover the fallbacks in turn: the path with ".html" added, then an index page in
    // that folder, then the main page, even for a missing image.
    EXPECT_EQ(assets::find(table, "/about")->path, "/about.html");
    EXPECT_EQ(assets::find(table, "/guide")->path, "/guide/index.html");
    EXPECT_EQ(assets::find(table, "/nothing/here.png")->path, "/index.html");
    // With no main page to fall back on, the result is null, so callers have to check it.
    EXPECT_EQ(assets::find(std::span<const assets::Asset>{}, "/index.html"), nullptr);
    // Served byte for byte as built.
    EXPECT_EQ(assets::decompress(*assets::find(table, "/assets/index-CStw26Q8.js")), script);
    // A damaged or wrongly sized entry is an error, not a short page.
    const assets::Asset damaged{"/index.html", std::span(page_bytes).first(page_bytes.size() / 2),
                                page.size()};
    // Half of the compressed stream cannot yield the declared length.
    EXPECT_FALSE(assets::decompress(damaged));
}

TEST(Assets, ContentTypesFollowTheExtension) {
    EXPECT_EQ(assets::mime_type("/index.html"), "text/html");
    EXPECT_EQ(assets::mime_type("/assets/index-CStw26Q8.js"), "text/javascript");
    EXPECT_EQ(assets::mime_type("/assets/index-GjsPE1-t.css"), "text/css");
    EXPECT_EQ(assets::mime_type("/icon.svg"), "image/svg+xml");
    // The dot belongs to the folder name, so the file counts as having no extension.
    EXPECT_EQ(assets::mime_type("/v1.0/README"), "application/octet-stream");
    EXPECT_TRUE(assets::is_html("/index.html"));
    EXPECT_FALSE(assets::is_html("/index.js"));
}

TEST(Assets, PolicyNeverAllowsEvaluation) {
    // With scripts limited to 'self' and no 'unsafe-eval', the browser refuses eval. Any edit to
    // the policy has to be repeated here.
    EXPECT_EQ(
        assets::content_security_policy(),
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost");
}

}  // namespace
