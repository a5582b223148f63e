#include "assets.hpp"

#include "base/utf8.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace brindle::assets {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
            hex_value(path[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            i += 2;
        } else {
            bytes += path[i];
        }
    }
    return base::lossy_utf8(bytes);
}

std::string_view content_type(std::string_view key) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Type, 16> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
        {".onnx", "application/octet-stream"},
    }};
    for (const Type& t : kTypes) {
        if (key.ends_with(t.extension)) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

std::optional<std::string> decompress(std::string_view stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        return std::nullopt;
    }
    std::string out;
    // Front-end files shrink about fourfold; reserving that avoids most regrowth.
    out.reserve(stored.size() * 4);
    std::array<uint8_t, 4096> input{};
    std::array<uint8_t, 4096> output{};
    std::size_t consumed = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    std::size_t available_in = 0;
    const uint8_t* next_in = input.data();
    while (true) {
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            if (consumed == stored.size()) {
                break;  // the stream ended early
            }
            available_in = std::min(input.size(), stored.size() - consumed);
            std::copy_n(stored.data() + consumed, available_in, input.data());
            consumed += available_in;
            next_in = input.data();
        }
        std::size_t available_out = output.size();
        uint8_t* next_out = output.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) {
            break;
        }
    }
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the end of the stream make the value corrupt as well.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || consumed != stored.size()) {
        return std::nullopt;
    }
    return out;
}

const AssetTable& AssetTable::embedded() {
    static const AssetTable table(embedded_data());
    return table;
}

const Entry* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(data_.entries.begin(), data_.entries.end(), key,
                               [](const Entry& e, std::string_view k) { return e.key < k; });
    if (it == data_.entries.end() || it->key != key) {
        return nullptr;
    }
    return &*it;
}

std::string_view AssetTable::stored(const Entry& entry) const {
    if (data_.blob == nullptr || entry.offset > data_.blob_size ||
        entry.size > data_.blob_size - entry.offset) {
        return {};
    }
    return {reinterpret_cast<const char*>(data_.blob) + entry.offset, entry.size};
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const Entry* entry = find(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return decompress(stored(*entry));
}

std::optional<Resolved> AssetTable::resolve(std::string_view request_path) const {
    if (request_path.ends_with('/')) {
        request_path.remove_suffix(1);
    }
    std::string path = percent_decode(request_path);
    if (path.empty()) {
        path = "index.html";
    }
    // Keys carry a leading "/"; a path without one names the same key.
    if (!path.starts_with('/')) {
        path.insert(path.begin(), '/');
    }
    for (const std::string& key :
         {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
        if (find(key) == nullptr) {
            continue;
        }
        std::optional<std::string> bytes = get(key);
        if (!bytes) {
            return std::nullopt;
        }
        return Resolved{key, std::move(*bytes), content_type(key)};
    }
    return std::nullopt;
}

}  // namespace brindle::assets
