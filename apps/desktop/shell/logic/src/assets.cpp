/*
 * Turns a request address into one of the embedded files and the parts of its response. A request
 * goes through request_path, which gives a decoded path starting with "/", then find, which picks
 * the table entry, then decompress, which restores the bytes. The content type belongs to the path
 * of the entry found, since a request such as "/settings" may be answered by an HTML file and has
 * no extension of its own. No function here keeps state between calls.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace assets {

std::string_view content_security_policy() {
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
           "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const Asset* exact(Table table, std::string_view path) {
    for (const auto& asset : table) {
        // Points at the element behind the span, so the pointer lives as long as the table's
        // storage, not this copy of the span.
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

}  // namespace

std::string request_path(std::string_view uri_path) {
    // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
    if (const auto cut = uri_path.find_first_of("?#"); cut != std::string_view::npos) {
        uri_path = uri_path.substr(0, cut);
    }
    std::string out;
    out.reserve(uri_path.size() + 1);
    for (std::size_t i = 0; i < uri_path.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "%2F"
        // gives 2 * 16 + 15 = 47, a slash. Decoding runs once: "%2541" becomes "%41" and stays so.
        if (uri_path[i] == '%' && i + 2 < uri_path.size()) {
            const int high = hex_value(uri_path[i + 1]);
            const int low = hex_value(uri_path[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(uri_path[i]);
    }
    if (out.empty() || out == "/") return "/index.html";
    if (out.front() != '/') out.insert(out.begin(), '/');
    return out;
}

const Asset* find(Table table, std::string_view path) {
    const std::string wanted(path);
    // For "/settings" this tries "/settings", "/settings.html" and "/settings/index.html"; the
    // exact name comes first, so a real file wins over a page.
    for (const std::string& candidate : {wanted, wanted + ".html", wanted + "/index.html"}) {
        if (const auto* asset = exact(table, candidate)) return asset;
    }
    return exact(table, "/index.html");
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension. The
    // comparison is case-sensitive, so ".PNG" counts as unknown.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto extension = path.substr(dot);
        for (const auto& [ending, type] : types) {
            if (ending == extension) return type;
        }
    }
    return "application/octet-stream";
}

bool is_html(std::string_view path) { return mime_type(path) == "text/html"; }

std::expected<std::string, std::string> decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    // Passed in as the room available and changed to the bytes produced. Data longer than
    // asset.size fails in the decoder; shorter data is caught by comparing the two sizes.
    std::size_t written = out.size();
    const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &written,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
        return std::unexpected("could not decompress " + std::string(asset.path));
    }
    return out;
}

}  // namespace assets
