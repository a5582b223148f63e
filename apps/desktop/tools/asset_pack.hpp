#pragma once

// Packs a front-end directory into the asset table's stored form: every file under a key
// with a leading "/", its content brotli-compressed (22-bit window), byte-identical files
// stored once, and the CSP script hash of every JavaScript file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brindle::tools {

struct PackedEntry {
    std::string key;
    std::size_t offset = 0;  // into the blob
    std::size_t size = 0;    // compressed size
    std::size_t decoded_size = 0;
};

struct Pack {
    std::vector<PackedEntry> entries;        // sorted by key
    std::string blob;                        // the distinct compressed values, one after another
    std::vector<std::string> script_hashes;  // in key order
};

// The files to pack: key to the file's path. Links are followed; anything that is not a
// regular file is skipped.
std::expected<std::map<std::string, std::filesystem::path>, std::string> list_files(
    const std::filesystem::path& root);

// Packs `files`. Compressed values are kept in `cache_dir` under the SHA-256 of the
// content, so that packing again after a small change compresses only what changed. An
// empty `cache_dir` disables the cache.
std::expected<Pack, std::string> pack(const std::map<std::string, std::filesystem::path>& files,
                                      const std::filesystem::path& cache_dir);

std::string sha256_hex(const std::string& bytes);
std::string script_hash(const std::string& bytes);  // 'sha256-<base64>'
std::expected<std::string, std::string> compress(const std::string& bytes);

// The C++ source that holds the table; it includes the blob file with .incbin.
std::string table_source(const Pack& pack, const std::filesystem::path& blob_file,
                         const std::string& source_dir);

}  // namespace brindle::tools
