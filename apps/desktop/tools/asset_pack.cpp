#include "asset_pack.hpp"

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include "../src/base/text_format.hpp"

namespace brindle::tools {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot read " + path.string());
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string digest(const std::string& bytes, std::vector<guint8>& raw) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    raw.resize(32);
    gsize length = raw.size();
    g_checksum_get_digest(sum, raw.data(), &length);
    std::string hex = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return hex;
}

// A C string literal that holds any bytes: everything but letters, digits and a few safe
// characters is written as an octal escape.
std::string c_literal(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        }
    }
    return out + "\"";
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
    std::vector<guint8> raw;
    return digest(bytes, raw);
}

std::string script_hash(const std::string& bytes) {
    std::vector<guint8> raw;
    digest(bytes, raw);
    gchar* b64 = g_base64_encode(raw.data(), raw.size());
    std::string out = brindle::text::format("'sha256-{}'", b64);
    g_free(b64);
    return out;
}

std::expected<std::string, std::string> compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return std::unexpected(std::string("brotli compression failed"));
    }
    out.resize(size);
    return out;
}

std::expected<std::map<std::string, fs::path>, std::string> list_files(const fs::path& root) {
    std::map<std::string, fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
    if (ec) {
        return std::unexpected(
            brindle::text::format("cannot list {}: {}", root.string(), ec.message()));
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::unexpected(
                brindle::text::format("cannot list {}: {}", root.string(), ec.message()));
        }
        if (!it->is_regular_file(ec)) {
            continue;
        }
        files["/" + fs::relative(it->path(), root).generic_string()] = it->path();
    }
    return files;
}

std::expected<Pack, std::string> pack(const std::map<std::string, fs::path>& files,
                                      const fs::path& cache_dir) {
    Pack out;
    std::map<std::string, std::pair<std::size_t, std::size_t>> stored;  // sha -> offset, size
    std::set<std::string> used;
    for (const auto& [key, path] : files) {
        auto content = read_file(path);
        if (!content) {
            return std::unexpected(content.error());
        }
        std::string sha = sha256_hex(*content);
        used.insert(sha + ".br");
        if (key.ends_with(".js") || key.ends_with(".mjs")) {
            out.script_hashes.push_back(script_hash(*content));
        }
        auto found = stored.find(sha);
        if (found == stored.end()) {
            std::string compressed;
            fs::path cached = cache_dir.empty() ? fs::path() : cache_dir / (sha + ".br");
            if (auto hit = cached.empty() ? std::expected<std::string, std::string>(
                                                std::unexpected(std::string()))
                                          : read_file(cached);
                hit && !hit->empty()) {
                compressed = std::move(*hit);
            } else {
                auto made = compress(*content);
                if (!made) {
                    return std::unexpected(made.error());
                }
                compressed = std::move(*made);
                if (!cached.empty()) {
                    fs::create_directories(cache_dir);
                    fs::path part = cached;
                    part += ".part";
                    std::ofstream(part, std::ios::binary) << compressed;
                    fs::rename(part, cached);
                }
            }
            found = stored.emplace(sha, std::pair{out.blob.size(), compressed.size()}).first;
            out.blob += compressed;
        }
        out.entries.push_back(
            PackedEntry{key, found->second.first, found->second.second, content->size()});
    }
    // Compressed values no file uses any more are dropped, so the cache does not grow
    // without end.
    if (!cache_dir.empty() && fs::is_directory(cache_dir)) {
        for (const auto& entry : fs::directory_iterator(cache_dir)) {
            if (!used.contains(entry.path().filename().string())) {
                std::error_code ignored;
                fs::remove(entry.path(), ignored);
            }
        }
    }
    return out;
}

std::string table_source(const Pack& pack, const fs::path& blob_file,
                         const std::string& source_dir) {
    std::string blob_path;
    for (char c : blob_file.string()) {
        if (c == '"' || c == '\\') {
            blob_path += '\\';
        }
        blob_path += c;
    }
    std::string s;
    s += "// Generated by brindle-assetgen from " + source_dir + "; do not edit.\n";
    s += "#include \"assets.hpp\"\n\n";
    s += "extern \"C\" const unsigned char brindle_asset_blob[];\n";
    s += "__asm__(\".section .rodata\\n.balign 16\\n.globl brindle_asset_blob\\n"
         ".type brindle_asset_blob, @object\\nbrindle_asset_blob:\\n.incbin \\\"" +
         blob_path + "\\\"\\n.byte 0\\n.previous\\n\");\n\n";
    s += "namespace brindle::assets {\nnamespace {\n";
    s += "using namespace std::string_view_literals;\n";
    s += "const Entry kEntries[] = {\n";
    for (const PackedEntry& e : pack.entries) {
        s += brindle::text::format("    {{{}sv, {}, {}}},\n", c_literal(e.key), e.offset, e.size);
    }
    if (pack.entries.empty()) {
        s += "    {\"\"sv, 0, 0},\n";
    }
    s += "};\nconst std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : pack.script_hashes) {
        s += "    " + c_literal(h) + "sv,\n";
    }
    if (pack.script_hashes.empty()) {
        s += "    \"\"sv,\n";
    }
    s += "};\n}  // namespace\n\n";
    s += brindle::text::format(
        "TableData embedded_data() {{\n"
        "    return TableData{{std::span<const Entry>(kEntries, {}), brindle_asset_blob, {},\n"
        "                     std::span<const std::string_view>(kScriptHashes, {})}};\n"
        "}}\n",
        pack.entries.size(), pack.blob.size(), pack.script_hashes.size());
    s += "}  // namespace brindle::assets\n";
    return s;
}

}  // namespace brindle::tools
