#pragma once

// The front end compiled into the executable: a read-only table from a key ("/index.html")
// to the file's brotli-compressed content, with the CSP hash of every script. Each request
// decompresses its file anew; nothing is cached.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brindle::assets {

struct Entry {
    std::string_view key;
    std::size_t offset;  // of the stored value in the blob
    std::size_t size;    // of the stored (compressed) value
};

struct TableData {
    std::span<const Entry> entries;  // sorted by key
    const unsigned char* blob = nullptr;
    std::size_t blob_size = 0;
    std::span<const std::string_view> script_hashes;
};

// The table generated from the front end at build time.
TableData embedded_data();

struct Resolved {
    std::string key;
    std::string bytes;
    std::string_view content_type;
};

class AssetTable {
  public:
    explicit AssetTable(TableData data) : data_(data) {}

    // The table compiled into this executable.
    static const AssetTable& embedded();

    // The decoded content of `key`, or nothing when the key is absent or its stored value
    // does not decompress.
    std::optional<std::string> get(std::string_view key) const;

    // Every key with its stored (compressed) value.
    std::span<const Entry> entries() const { return data_.entries; }
    std::string_view stored(const Entry& entry) const;

    std::span<const std::string_view> script_hashes() const { return data_.script_hashes; }

    // The asset that answers a requested page path: one trailing "/" dropped, the path
    // percent-decoded (invalid UTF-8 replaced), an empty path taken as "index.html"; then
    // the path itself, the path + ".html", the path + "/index.html", and "/index.html".
    std::optional<Resolved> resolve(std::string_view request_path) const;

  private:
    const Entry* find(std::string_view key) const;
    TableData data_;
};

// Percent-decodes `path`; a "%" not followed by two hex digits stays as it is, and bytes
// that do not form valid UTF-8 become U+FFFD.
std::string percent_decode(std::string_view path);

// Content type by the key's file type.
std::string_view content_type(std::string_view key);

// Decompresses one brotli stream with 4 KiB work buffers; nothing on a corrupt stream.
std::optional<std::string> decompress(std::string_view stored);

}  // namespace brindle::assets
