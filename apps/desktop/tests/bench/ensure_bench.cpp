// Times environment provisioning: one first run (venv and pip install of the backend wheel
// with a real CPython >= 3.12), then many starts with the environment up to date. Prints
// the figures and exits 0; it judges nothing.
//
// Usage: brindle-bench-ensure [resource-dir]
// The wheel is chosen from resource-dir/wheel as the application chooses it; without one
// (or with no wheel there) a tiny stand-in wheel is made.
// BENCH_ENSURE_CALLS sets the number of up-to-date calls (default 5000).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"

namespace fs = std::filesystem;
using brindle::Layout;
namespace runtime = brindle::runtime;
using Clock = std::chrono::steady_clock;

namespace {

// Used when no wheel has been built: a stdlib-only `backend` package.
constexpr const char* kTinyWheel = R"(
import base64, hashlib, os, zipfile
info = 'backend-0.0.1.dist-info/'
files = {
    'backend/__init__.py': b'__version__ = "0.0.1"\n',
    info + 'METADATA': b'Metadata-Version: 2.1\nName: backend\nVersion: 0.0.1\n',
    info + 'WHEEL': b'Wheel-Version: 1.0\nGenerator: brindle-bench\nRoot-Is-Purelib: true\n'
                    b'Tag: py3-none-any\n',
}
record = []
with zipfile.ZipFile(os.environ['WHEEL_OUT'], 'w') as archive:
    for name, data in files.items():
        archive.writestr(name, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=')
        record.append('%s,sha256=%s,%d' % (name, digest.decode(), len(data)))
    record.append(info + 'RECORD,,')
    archive.writestr(info + 'RECORD', '\n'.join(record) + '\n')
)";

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double>& sorted, double p) {
    auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
    // Where scripts/setup installs one, then wherever PATH has one.
    const char* path = std::getenv("PATH");
    auto python =
        runtime::find_python(std::string("/usr/local/bin:/usr/bin:") + (path ? path : ""));
    if (!python) {
        std::printf(
            "ensure: skipped, no Python 3.12 or newer in /usr/local/bin, /usr/bin or "
            "on PATH\n");
        return 0;
    }

    std::string pattern = (fs::temp_directory_path() / "brindle-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 0;
    }
    const fs::path dir = pattern;
    const fs::path bin = dir / "bin";
    Layout layout{dir / "home/.brindle", dir / "home/.brindle/logs", dir / "resources"};
    fs::create_directories(bin);
    fs::create_directories(layout.resource_dir / "wheel");
    fs::create_symlink(*python, bin / python->filename());
    // pip works offline here: no index, no version check, a private cache.
    ::setenv("PIP_NO_INDEX", "1", 1);
    ::setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

    std::optional<fs::path> wheel;
    if (argc > 1) {
        Layout shipped{{}, {}, argv[1]};
        if (auto found = shipped.wheel()) {
            wheel = *found;
        }
    }
    if (wheel) {
        fs::copy_file(*wheel, layout.resource_dir / "wheel" / wheel->filename());
    } else {
        auto made = runtime::probe(
            *python,
            {{"WHEEL_OUT",
              (layout.resource_dir / "wheel/backend-0.0.1-py3-none-any.whl").string()}},
            kTinyWheel);
        if (!made) {
            std::printf("ensure: skipped, could not make a wheel: %s\n", made.error().c_str());
            fs::remove_all(dir);
            return 0;
        }
    }
    auto chosen = layout.wheel();
    auto quiet = [](const std::string&) {};

    auto start = Clock::now();
    auto built = runtime::ensure(layout, bin.string(), quiet);
    auto first = Clock::now() - start;
    if (!built) {
        std::printf("ensure: first run failed: %s\n", built.error().c_str());
        fs::remove_all(dir);
        return 0;
    }
    std::printf("ensure, first run: %.2f s  (%s, %s, %ju bytes)\n",
                std::chrono::duration<double>(first).count(), python->c_str(),
                chosen->filename().c_str(), static_cast<std::uintmax_t>(fs::file_size(*chosen)));

    int calls = 5000;
    if (const char* n = std::getenv("BENCH_ENSURE_CALLS")) {
        calls = std::max(1, std::atoi(n));
    }
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        auto again = runtime::ensure(layout, bin.string(), quiet);
        samples.push_back(micros(Clock::now() - t0));
        if (!again) {
            std::printf("ensure: up-to-date call failed: %s\n", again.error().c_str());
            break;
        }
    }
    std::sort(samples.begin(), samples.end());
    std::printf(
        "ensure, up to date: median %.1f us, p90 %.1f us, p99 %.1f us, min %.1f us, "
        "max %.1f us  (%zu calls)\n",
        percentile(samples, 0.5), percentile(samples, 0.9), percentile(samples, 0.99),
        samples.front(), samples.back(), samples.size());

    fs::remove_all(dir);
    return 0;
}
