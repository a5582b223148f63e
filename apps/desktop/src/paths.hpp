#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brindle {

namespace platform {
class App;
}

// Where the shell keeps its data and logs, and where the resources it ships live.
struct Layout {
    std::filesystem::path data_dir;      // ~/.brindle
    std::filesystem::path log_dir;       // ~/.brindle/logs
    std::filesystem::path resource_dir;  // the application's resources, or the checkout's

    // Resolves the layout for the running application and creates data_dir and log_dir.
    static std::expected<Layout, std::string> resolve(const platform::App& app);

    // The same, from explicit inputs: the home directory and the application's resource
    // directory (either may be an error text from the path resolver) and the development
    // resource directory recorded at build time.
    static std::expected<Layout, std::string> resolve_from(
        const std::expected<std::filesystem::path, std::string>& home,
        const std::expected<std::filesystem::path, std::string>& app_resources,
        const std::filesystem::path& dev_resources);

    // The backend wheel to install: the greatest *.whl name in resource_dir/wheel.
    std::expected<std::filesystem::path, std::string> wheel() const;
};

// The checkout's resources, recorded when the shell was built (apps/desktop/resources).
const std::filesystem::path& development_resource_dir();

// Points the development resource directory elsewhere, before start-up begins. Only the
// test driver calls this, so that a test decides which resources exist; the application
// itself always uses the recorded directory.
void set_development_resource_dir(std::filesystem::path dir);

}  // namespace brindle
