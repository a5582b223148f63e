/*
 * Works out where the shell's data, logs and shipped resources live, and picks the wheel to
 * install from those resources. Layout::resolve passes the application's directories and the
 * development directory to resolve_from, which chooses a resource directory and creates the data
 * and log directories. wheel() then searches the resource_dir chosen there. The development
 * directory is process-wide state without a lock, so it has to be set before resolve reads it.
 */
#include "paths.hpp"

#include <algorithm>
#include <vector>
#include "base/text_format.hpp"

#include "base/paths.hpp"
#include "platform/app.hpp"

namespace brindle {

namespace fs = std::filesystem;

namespace {

fs::path& development_resource_slot() {
    // Built on the first call, so it is ready however early a caller comes; getter and setter
    // share this one object.
    static fs::path dir = BRINDLE_DEV_RESOURCE_DIR;
    return dir;
}

bool has_wheel_dir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir / "wheel", ec);  // follows links; a file does not count
}

}  // namespace

const fs::path& development_resource_dir() {
    return development_resource_slot();
}

void set_development_resource_dir(fs::path dir) {
    development_resource_slot() = std::move(dir);
}

std::expected<Layout, std::string> Layout::resolve(const platform::App& app) {
    return resolve_from(app.home_dir(), app.resource_dir(), development_resource_dir());
}

std::expected<Layout, std::string> Layout::resolve_from(
    const std::expected<fs::path, std::string>& home,
    const std::expected<fs::path, std::string>& app_resources, const fs::path& dev_resources) {
    if (!home) {
        return std::unexpected("no home directory: " + home.error());
    }
    Layout layout;
    layout.data_dir = *home / ".brindle";
    layout.log_dir = layout.data_dir / "logs";
    if (!app_resources) {
        // A failed lookup ends here: dev_resources is tried only when the application's directory
        // is known but has no wheel folder.
        return std::unexpected("no resource dir: " + app_resources.error());
    }
    if (has_wheel_dir(*app_resources)) {
        layout.resource_dir = *app_resources;
    } else if (has_wheel_dir(dev_resources)) {
        layout.resource_dir = dev_resources;
    } else {
        return std::unexpected(
            text::format("no resources in {} — run `npm run resources` in apps/desktop/",
                         app_resources->string()));
    }
    // Comes after the resource checks, so a failed lookup leaves no new directories behind.
    for (const fs::path& dir : {layout.data_dir, layout.log_dir}) {
        if (auto made = base::create_dir_all(dir, 0777); !made) {
            return std::unexpected(
                text::format("could not create {}: {}", dir.string(), made.error()));
        }
    }
    return layout;
}

std::expected<fs::path, std::string> Layout::wheel() const {
    fs::path dir = resource_dir / "wheel";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return std::unexpected(
            text::format("no wheel in the bundle ({}): {}", dir.string(), ec.message()));
    }
    std::vector<fs::path> wheels;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;  // an entry that cannot be read ends the listing; what was read counts
        }
        // The extension is compared exactly: "x.WHL" and a bare "whl" are not wheels. The
        // entry's type is not looked at.
        if (it->path().extension() == ".whl") {
            wheels.push_back(it->path());
        }
    }
    if (wheels.empty()) {
        return std::unexpected(text::format("no .whl in {}", dir.string()));
    }
    // Paths compare as text, not as versions: "b-1.whl" wins over "a-2.whl". The list is not empty
    // here, so the dereference is valid.
    return *std::max_element(wheels.begin(), wheels.end());
}

}  // namespace brindle
