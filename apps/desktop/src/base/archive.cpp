#include "base/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <set>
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

std::string join(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

// The links an archive has made so far, by their path below the destination. A link's
// target is resolved the way the file system will resolve it, through the other links of
// the archive, so that two links cannot chain their way out where each alone stays inside
// ("a/b -> ." makes "x -> a/b/../.." climb one level more than its text says).
class LinkTable {
  public:
    // True when the entry at `parts` would be written through a link of the archive: one
    // of its directories, or the entry itself, is a link. A release never needs that, and
    // the file system would put the entry wherever the link points.
    bool through_link(const std::vector<std::string_view>& parts) const {
        for (std::size_t n = 1; n <= parts.size(); ++n) {
            if (links_.contains(join(parts, n))) {
                return true;
            }
        }
        return false;
    }

    // True when a link at `parts` would replace a directory that earlier entries were
    // written into, which would put them behind a link after the fact.
    bool replaces_directory(const std::vector<std::string_view>& parts) const {
        return directories_.contains(join(parts, parts.size()));
    }

    void note_entry(const std::vector<std::string_view>& parts, bool is_directory) {
        const std::size_t count = is_directory ? parts.size() : parts.size() - 1;
        for (std::size_t n = 1; n <= count; ++n) {
            directories_.insert(join(parts, n));
        }
    }

    void add(const std::vector<std::string_view>& parts, std::string target) {
        links_.emplace(join(parts, parts.size()), std::move(target));
    }

    // True when every link, followed through the others, ends inside the destination.
    bool all_inside() const {
        for (const auto& [path, target] : links_) {
            if (!inside(path, target)) {
                return false;
            }
        }
        return true;
    }

    bool inside(std::string_view link_path, std::string_view target) const {
        std::vector<std::string> at;
        for (const std::string_view part : components(link_path)) {
            at.emplace_back(part);
        }
        at.pop_back();  // the link's own name
        int budget = kMaxLinks;
        return resolve(at, target, budget);
    }

  private:
    // As many links as the kernel follows in one lookup before it gives up (ELOOP).
    static constexpr int kMaxLinks = 40;

    // Walks `target` from the directory `at`, replacing each link met on the way by its own
    // target. False as soon as the walk would climb above the destination, for an absolute
    // target, or for a chain of links too long to be anything but a loop.
    bool resolve(std::vector<std::string>& at, std::string_view target, int& budget) const {
        if (target.empty() || target.starts_with('/')) {
            return false;
        }
        for (const std::string_view part : components(target)) {
            if (part == "..") {
                if (at.empty()) {
                    return false;
                }
                at.pop_back();
                continue;
            }
            at.emplace_back(part);
            std::string path;
            for (const std::string& p : at) {
                path += (path.empty() ? "" : "/") + p;
            }
            if (const auto link = links_.find(path); link != links_.end()) {
                if (--budget < 0) {
                    return false;
                }
                at.pop_back();
                if (!resolve(at, link->second, budget)) {
                    return false;
                }
            }
        }
        return true;
    }

    std::map<std::string, std::string> links_;
    std::set<std::string> directories_;
};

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
    LinkTable links;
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
        const auto parts = components(*stripped);
        if (links.through_link(parts)) {
            return std::unexpected("the archive writes through a link: " + path);
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (links.replaces_directory(parts)) {
                return std::unexpected("the archive writes through a link: " + path);
            }
            if (target == nullptr || !links.inside(*stripped, target)) {
                return std::unexpected("the archive holds a link pointing outside: " + path);
            }
            links.add(parts, target);
            // A link made now may redirect one made before it.
            if (!links.all_inside()) {
                return std::unexpected("the archive holds a link pointing outside: " + path);
            }
        } else {
            links.note_entry(parts, type == AE_IFDIR && !hard_link);
        }
        if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
            auto hard_stripped = stripped_entry_path(hard);
            if (!hard_stripped || hard_stripped->empty()) {
                return std::unexpected("the archive holds a link pointing outside: " + path);
            }
            if (links.through_link(components(*hard_stripped))) {
                return std::unexpected("the archive writes through a link: " + path);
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
