// Build step: packs the front end into the asset table compiled into the shell.
//
//   brindle-assetgen <ui dir> <fallback index.html> <output dir>
//
// The board's build output, <ui dir>/dist, is packed when it exists. Without it (a checkout
// whose board has not been built) the public files of <ui dir>/public are packed with a
// minimal index.html, so that the shell still builds and runs. Outputs are rewritten only
// when their content changes, so an unchanged front end costs a build nothing.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "asset_pack.hpp"

namespace fs = std::filesystem;
using brindle::tools::Pack;

namespace {

bool write_if_changed(const fs::path& path, const std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream old;
        old << in.rdbuf();
        if (old.str() == content) {
            return true;
        }
    }
    fs::path part = path;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) {
            return false;
        }
    }
    fs::rename(part, path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <ui dir> <fallback index.html> <output dir>\n", argv[0]);
        return 2;
    }
    fs::path ui = argv[1];
    fs::path fallback_index = argv[2];
    fs::path out = argv[3];
    fs::create_directories(out);

    fs::path source = ui / "dist";
    std::map<std::string, fs::path> files;
    bool built = fs::is_regular_file(source / "index.html");
    // The board's build copies the public files into its output; they are added from
    // ui/public as well, so that a build output older than a public file (the splash page,
    // say) still yields a table that has it. The build output wins where both have a file.
    for (const fs::path& dir : {built ? source : fs::path(), ui / "public"}) {
        if (dir.empty() || !fs::is_directory(dir)) {
            continue;
        }
        auto listed = brindle::tools::list_files(dir);
        if (!listed) {
            std::fprintf(stderr, "brindle-assetgen: %s\n", listed.error().c_str());
            return 1;
        }
        files.insert(listed->begin(), listed->end());
    }
    if (!built) {
        source = ui / "public";
        files.try_emplace("/index.html", fallback_index);
    }

    auto packed = brindle::tools::pack(files, out / "cache");
    if (!packed) {
        std::fprintf(stderr, "brindle-assetgen: %s\n", packed.error().c_str());
        return 1;
    }
    fs::path blob = fs::absolute(out / "assets_blob.bin");
    std::string table = brindle::tools::table_source(*packed, blob, source.string());
    if (!write_if_changed(blob, packed->blob) ||
        !write_if_changed(out / "assets_table.cpp", table)) {
        std::fprintf(stderr, "brindle-assetgen: cannot write into %s\n", out.c_str());
        return 1;
    }
    return 0;
}
