#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brindle::base {

// The user's home directory: HOME when it is set and not empty, else the home directory
// of the user's entry in the user database. Fails with "unknown path".
std::expected<std::filesystem::path, std::string> home_dir();

// The resources the application ships with, <app dir>/resources. An installed application
// keeps its executable in <app dir>/bin, so <app dir> is the parent of that bin directory.
// An executable outside any bin directory (the build tree) is treated as its own
// application directory: the answer is then <executable's directory>/resources, which a
// build tree does not have, so callers fall back to the checkout's resources. Fails with
// "unknown path" only when the executable's own path cannot be read.
std::expected<std::filesystem::path, std::string> resource_dir();
std::filesystem::path resource_dir_for(const std::filesystem::path& executable);

// Creates `dir` and every missing parent with the given permission bits (before the
// umask). An existing directory is not an error; anything else that exists there is.
// The error is the operating system's own text.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir,
                                                unsigned mode = 0777);

}  // namespace brindle::base
