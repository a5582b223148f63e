#pragma once

// Unpacking a release archive: a gzip-compressed tar whose entries all sit under one
// top-level directory, which is dropped.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brindle::base {

// Unpacks `archive` into the existing, empty directory `dest`, removing each entry's first
// path component. Refuses, before writing anything for it, an entry whose path is absolute
// or has a ".." component, a link whose target would leave `dest` (followed through the
// archive's other links, whichever comes first), an entry written through a link of the
// archive, and any entry that is not a file, a directory or a link. On failure `dest` may
// hold part of the archive; the caller discards it.
std::expected<void, std::string> unpack_tar_gz(std::string_view archive,
                                               const std::filesystem::path& dest);

// The path below the top-level directory, or nothing when the entry is that directory
// itself; an error for a path that would leave the destination.
std::expected<std::string, std::string> stripped_entry_path(std::string_view path);

}  // namespace brindle::base
