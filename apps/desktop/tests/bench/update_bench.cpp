// Figures for the update channel: check, download, verification and installation of a
// 30 MB release from a local HTTPS server (tests/fixtures/update-server.py), signed by the
// minisign program. Prints times and the process's peak resident memory; asserts nothing.
//
//   brindle-bench-update FIXTURES_DIR

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "base/install.hpp"
#include "base/minisign.hpp"
#include "base/process.hpp"
#include "platform/updater.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brindle::base::Child;
using brindle::base::Sink;
using brindle::base::SpawnOptions;

namespace {

bool run(const std::string& program, std::vector<std::string> args) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    auto child = Child::spawn(options);
    return child && child->wait().value_or(brindle::base::ExitStatus::exited(1)).success();
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: brindle-bench-update FIXTURES_DIR\n");
        return 2;
    }
    const fs::path fixtures = argv[1];
    char pattern[] = "/tmp/brindle-bench-update-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);

    // A 30 MB release: random bytes, so that gzip cannot shrink it.
    fs::create_directories(dir / "stage/brindle-9.0.0/bin");
    {
        std::ofstream out(dir / "stage/brindle-9.0.0/bin/brindle", std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(1 << 16);
        for (int i = 0; i < 60; ++i) {  // 60 × 512 KiB
            for (auto& word : block) {
                word = random();
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * sizeof(block[0])));
        }
    }
    fs::permissions(dir / "stage/brindle-9.0.0/bin/brindle", fs::perms(0755));
    fs::create_directories(dir / "serve");
    const bool prepared =
        run("/usr/bin/tar", {"-C", (dir / "stage").string(), "-czf",
                             (dir / "serve/release.tar.gz").string(), "brindle-9.0.0"}) &&
        run("/usr/bin/minisign",
            {"-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()}) &&
        run("/usr/bin/minisign",
            {"-S", "-s", (dir / "k.key").string(), "-m", (dir / "serve/release.tar.gz").string(),
             "-t", "Brindle 9.0.0 release.tar.gz"}) &&
        run("/usr/bin/openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days",
             "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!prepared) {
        std::fprintf(stderr, "update: could not prepare the release\n");
        fs::remove_all(dir);
        return 1;
    }
    SpawnOptions server_options;
    server_options.program = "/usr/bin/python3";
    server_options.args = {(fixtures / "update-server.py").string(), (dir / "serve").string(),
                           (dir / "cert.pem").string(), (dir / "key.pem").string()};
    server_options.out = Sink::pipe();
    auto server = Child::spawn(server_options);
    std::string port;
    for (char c = 0; ::read(server->stdout_pipe().get(), &c, 1) == 1 && c != '\n';) {
        port += c;
    }
    const std::string base = "https://127.0.0.1:" + port;
    const std::string signature =
        brindle::base::base64_encode(slurp(dir / "serve/release.tar.gz.minisig"));
    std::ofstream(dir / "serve/latest.json") << nlohmann::json{
        {"version", "9.0.0"},
        {"url", base + "/release.tar.gz"},
        {"signature", signature}}.dump();
    ::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
    fs::create_directories(dir / "app/bin");
    std::ofstream(dir / "app/bin/brindle") << "old";
    std::ofstream(dir / "app" / std::string(brindle::base::kInstallMarker))
        << brindle::base::kInstallMarkerText;

    brindle::platform::UpdaterOptions options;
    options.program = dir / "app/bin/brindle";
    auto updater = brindle::platform::Updater::build(
        {{"endpoints", {base + "/latest.json"}},
         {"pubkey", brindle::base::base64_encode(slurp(dir / "k.pub"))}},
        *brindle::base::Version::parse("0.2.0"), options);
    const long rss_before = peak_kib();
    const auto t0 = Clock::now();
    auto found = updater->check();
    const auto t1 = Clock::now();
    Clock::time_point downloaded;
    auto installed =
        found && *found
            ? updater->download_and_install(
                  **found, [](std::size_t, std::size_t) {}, [&] { downloaded = Clock::now(); })
            : std::expected<void, std::string>(std::unexpected(std::string("no update found")));
    const auto t2 = Clock::now();
    (void)server->kill(SIGKILL);
    (void)server->wait();
    const auto archive_size = fs::file_size(dir / "serve/release.tar.gz");
    fs::remove_all(dir);
    if (!installed) {
        std::fprintf(stderr, "update: %s\n", installed.error().c_str());
        return 1;
    }
    std::printf("release archive                 %8.1f MB\n", archive_size / 1e6);
    std::printf("check (manifest over HTTPS)     %8.1f ms\n", ms(t1 - t0));
    std::printf("download into memory            %8.1f ms\n", ms(downloaded - t1));
    std::printf("verify, unpack and swap         %8.1f ms\n", ms(t2 - downloaded));
    std::printf("check to installed              %8.1f ms\n", ms(t2 - t0));
    std::printf("peak resident memory            %8.1f MB (%.1f MB before the check)\n",
                peak_kib() / 1024.0, rss_before / 1024.0);
    return 0;
}
