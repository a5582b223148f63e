#include "base/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

namespace brindle::base {
namespace {

struct ReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::string unsafe(std::string_view path) {
    return "the archive holds an unsafe path: " + std::string(path);
}

// A symbolic link's target stays inside the destination when, read from the link's own
// directory, it never climbs above the top.
bool link_stays_inside(std::string_view link_path, std::string_view target) {
    if (target.empty() || target.starts_with('/')) {
        return false;
    }
    auto parts = components(link_path);
    parts.pop_back();  // the link's own name
    long depth = static_cast<long>(parts.size());
    for (const std::string_view part : components(target)) {
        depth += part == ".." ? -1 : 1;
        if (depth < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> stripped_entry_path(std::string_view path) {
    if (path.starts_with('/')) {
        return std::unexpected(unsafe(path));
    }
    auto parts = components(path);
    for (const std::string_view part : parts) {
        if (part == "..") {
            return std::unexpected(unsafe(path));
        }
    }
    std::string out;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!out.empty()) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

std::expected<void, std::string> unpack_tar_gz(std::string_view bytes,
                                               const std::filesystem::path& dest) {
    std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<struct archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) {
        return std::unexpected(std::string("out of memory"));
    }
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // libarchive's own guards as a second line behind the checks below. Its refusal of
    // absolute paths cannot be used: every path written is the destination's, which is
    // absolute; the entries' own paths are checked before they are joined to it.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::unexpected("the archive could not be read: " +
                               std::string(archive_error_string(in.get())));
    }
    bool any = false;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            return std::unexpected("the archive could not be read: " +
                                   std::string(archive_error_string(in.get())));
        }
        const char* raw = archive_entry_pathname(entry);
        const std::string path = raw != nullptr ? raw : "";
        auto stripped = stripped_entry_path(path);
        if (!stripped) {
            return std::unexpected(stripped.error());
        }
        const auto type = archive_entry_filetype(entry);
        const bool hard_link = archive_entry_hardlink(entry) != nullptr;
        if (!hard_link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return std::unexpected(
                "the archive holds an entry that is not a file, a directory "
                "or a link: " +
                path);
        }
        if (stripped->empty()) {
            continue;  // the top-level directory itself
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !link_stays_inside(*stripped, target)) {
                return std::unexpected("the archive holds a link pointing outside: " + path);
            }
        }
        if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
            auto hard_stripped = stripped_entry_path(hard);
            if (!hard_stripped || hard_stripped->empty()) {
                return std::unexpected("the archive holds a link pointing outside: " + path);
            }
            archive_entry_copy_hardlink(entry, (dest / *hard_stripped).c_str());
        }
        archive_entry_copy_pathname(entry, (dest / *stripped).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            return std::unexpected("could not unpack " + path + ": " +
                                   archive_error_string(out.get()));
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int rb;
            while ((rb = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
                    return std::unexpected("could not unpack " + path + ": " +
                                           archive_error_string(out.get()));
                }
            }
            if (rb != ARCHIVE_EOF) {
                return std::unexpected("the archive could not be read: " +
                                       std::string(archive_error_string(in.get())));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            return std::unexpected("could not unpack " + path + ": " +
                                   archive_error_string(out.get()));
        }
        any = true;
    }
    if (!any) {
        return std::unexpected(std::string("the archive is empty"));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return std::unexpected("could not unpack the archive: " +
                               std::string(archive_error_string(out.get())));
    }
    return {};
}

}  // namespace brindle::base
