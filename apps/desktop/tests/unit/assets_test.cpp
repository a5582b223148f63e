#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "asset_pack.hpp"
#include "assets.hpp"

namespace fs = std::filesystem;
using brindle::assets::AssetTable;
using brindle::assets::Entry;
using brindle::assets::TableData;

namespace {

// A table built the way the build builds the real one, from files in a scratch directory.
class PackedTable {
  public:
    explicit PackedTable(const std::map<std::string, std::string>& files) {
        dir_ = fs::temp_directory_path() /
               ("brindle-assets-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(dir_);
        for (const auto& [key, content] : files) {
            fs::path path = dir_ / key.substr(1);
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << content;
        }
        auto listed = brindle::tools::list_files(dir_);
        auto packed = brindle::tools::pack(*listed, {});
        pack_ = std::move(*packed);
        for (const auto& e : pack_.entries) {
            keys_.push_back(e.key);
        }
        for (std::size_t i = 0; i < pack_.entries.size(); ++i) {
            entries_.push_back(Entry{keys_[i], pack_.entries[i].offset, pack_.entries[i].size});
        }
        for (const auto& h : pack_.script_hashes) {
            hashes_.emplace_back(h);
        }
    }
    ~PackedTable() { fs::remove_all(dir_); }

    AssetTable table() const {
        return AssetTable(TableData{entries_,
                                    reinterpret_cast<const unsigned char*>(pack_.blob.data()),
                                    pack_.blob.size(), hashes_});
    }
    brindle::tools::Pack& pack() { return pack_; }

  private:
    static inline int counter_ = 0;
    fs::path dir_;
    brindle::tools::Pack pack_;
    std::vector<std::string> keys_;
    std::vector<Entry> entries_;
    std::vector<std::string_view> hashes_;
};

const std::map<std::string, std::string> kSite = {
    {"/index.html", "<!doctype html><title>board</title>"},
    {"/splash.html", "<!doctype html><title>splash</title>"},
    {"/manifest.json", "{\"name\":\"Brindle\"}"},
    {"/docs/index.html", "docs index"},
    {"/assets/app.js", "console.log('app');"},
    {"/assets/same-a.js", "export const same = 1;"},
    {"/assets/same-b.js", "export const same = 1;"},
    {"/assets/style.css", "body{margin:0}"},
    {"/icon.svg", "<svg/>"},
    {"/café.txt", "accented"},
    {"/a b.html", "with a space"},
};

}  // namespace

TEST(AssetResolution, PathsResolveToTheirKeys) {
    PackedTable site(kSite);
    AssetTable table = site.table();
    struct Case {
        std::string path;
        std::string key;  // empty: not found
    };
    const Case cases[] = {
        {"/", "/index.html"},         // the root is the board
        {"", "/index.html"},          // so is the empty path
        {"/splash", "/splash.html"},  // ".html" comes before the index fallback
        {"/splash.html", "/splash.html"},
        {"/splash/", "/splash.html"},  // one trailing "/" is dropped
        {"/worker", "/index.html"},    // client-side routes land on the board
        {"/worker/12/runs", "/index.html"},
        {"/docs", "/docs/index.html"},  // directory index
        {"/docs/", "/docs/index.html"},
        {"splash.html", "/splash.html"},     // a path without its leading "/"
        {"/%73plash.html", "/splash.html"},  // percent-decoded
        {"/caf%C3%A9.txt", "/café.txt"},
        {"/a%20b", "/a b.html"},
        {"/caf%E9.txt", "/index.html"},  // invalid UTF-8 is replaced, then falls back
        {"/%zz", "/index.html"},         // invalid percent-encoding stays literal
        {"/%", "/index.html"},
        {"/../../etc/passwd", "/index.html"},  // nothing outside the table is reachable
        {"/..%2F..%2Fetc%2Fpasswd", "/index.html"},
        {"/%00", "/index.html"},  // NUL
        {std::string("/splash\0.html", 13), "/index.html"},
        {"/" + std::string(100000, 'a'), "/index.html"},  // very long
        {"//", "/index.html"},
        {"/assets/app.js", "/assets/app.js"},
    };
    for (const Case& c : cases) {
        auto found = table.resolve(c.path);
        ASSERT_TRUE(found.has_value()) << c.path.substr(0, 40);
        EXPECT_EQ(found->key, c.key) << c.path.substr(0, 40);
        EXPECT_EQ(found->bytes, kSite.at(c.key)) << c.path.substr(0, 40);
    }
}

TEST(AssetResolution, ContentTypeFollowsTheFileType) {
    PackedTable site(kSite);
    AssetTable table = site.table();
    const std::pair<const char*, const char*> cases[] = {
        {"/", "text/html"},
        {"/worker", "text/html"},
        {"/assets/app.js", "text/javascript"},
        {"/assets/style.css", "text/css"},
        {"/manifest.json", "application/json"},
        {"/icon.svg", "image/svg+xml"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(table.resolve(path)->content_type, type) << path;
    }
    EXPECT_EQ(brindle::assets::content_type("/icon-192.png"), "image/png");
    EXPECT_EQ(brindle::assets::content_type("/model.bin"), "application/octet-stream");
}

TEST(AssetResolution, NothingWithoutAnIndex) {
    PackedTable site(std::map<std::string, std::string>{{"/splash.html", "s"}});
    AssetTable table = site.table();
    EXPECT_FALSE(table.resolve("/worker").has_value());
    EXPECT_EQ(table.resolve("/splash")->bytes, "s");
}

TEST(PercentDecode, ReplacesInvalidUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a%2Fb", "/a/b"},
        {"%41%42", "AB"},
        {"%e2%80%a8", "\xE2\x80\xA8"},                          // U+2028, valid, kept
        {"%FF", "\xEF\xBF\xBD"},                                // never valid
        {"%C3", "\xEF\xBF\xBD"},                                // truncated sequence
        {"%C3%28", "\xEF\xBF\xBD("},                            // bad continuation
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"%4", "%4"},
        {"100%", "100%"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(brindle::assets::percent_decode(in), out) << in;
    }
}

TEST(AssetTablePacking, IdenticalFilesShareOneStoredValue) {
    PackedTable site(kSite);
    AssetTable table = site.table();
    const Entry* a = nullptr;
    const Entry* b = nullptr;
    std::set<std::size_t> offsets;
    for (const Entry& e : table.entries()) {
        offsets.insert(e.offset);
        if (e.key == "/assets/same-a.js")
            a = &e;
        if (e.key == "/assets/same-b.js")
            b = &e;
    }
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->offset, b->offset);
    EXPECT_EQ(a->size, b->size);
    EXPECT_EQ(offsets.size(), kSite.size() - 1);
    EXPECT_EQ(table.get("/assets/same-a.js"), table.get("/assets/same-b.js"));
    // The blob holds each distinct value once.
    std::size_t distinct = 0;
    std::set<std::size_t> seen;
    for (const Entry& e : table.entries()) {
        if (seen.insert(e.offset).second)
            distinct += e.size;
    }
    EXPECT_EQ(distinct, site.pack().blob.size());
}

TEST(AssetTablePacking, ScriptHashesCoverEveryJavaScriptFile) {
    PackedTable site(kSite);
    AssetTable table = site.table();
    ASSERT_EQ(table.script_hashes().size(), 3u);
    // The SHA-256 of the empty text, in base64.
    EXPECT_EQ(brindle::tools::script_hash(""),
              "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    for (std::string_view h : table.script_hashes()) {
        EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
    }
}

TEST(AssetTablePacking, StoredValuesAreBrotliWithA22BitWindow) {
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "line " + std::to_string(i) + "\n";
    auto compressed = brindle::tools::compress(big);
    ASSERT_TRUE(compressed.has_value());
    EXPECT_LT(compressed->size(), big.size() / 4);
    // The first byte of a brotli stream carries the window size: 22 bits is 0b0101 in
    // bits 1..3 with bit 0 set.
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]) & 0x0F, 0x0B);
    EXPECT_EQ(brindle::assets::decompress(*compressed), big);
}

TEST(AssetTableGet, CorruptValuesAreAbsent) {
    std::string good = *brindle::tools::compress("hello, table");
    std::string truncated = good.substr(0, good.size() / 2);
    std::string garbage = "\xff\xfe\xfd not brotli";
    std::string trailing = good + "x";
    std::string blob = good + truncated + garbage + trailing;
    std::vector<Entry> entries = {
        {"/bad.js", good.size(), truncated.size()},
        {"/garbage.js", good.size() + truncated.size(), garbage.size()},
        {"/good.js", 0, good.size()},
        {"/index.html", good.size() + truncated.size(), garbage.size()},
        {"/outside.js", blob.size() - 2, 100},  // reaches past the blob
        {"/trailing.js", good.size() + truncated.size() + garbage.size(), trailing.size()},
    };
    AssetTable table(
        TableData{entries, reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), {}});
    EXPECT_EQ(table.get("/good.js"), "hello, table");
    for (const char* key : {"/bad.js", "/garbage.js", "/outside.js", "/trailing.js", "/none.js"}) {
        EXPECT_FALSE(table.get(key).has_value()) << key;
    }
    // A corrupt value is "not found", even where the index would answer.
    EXPECT_FALSE(table.resolve("/garbage.js").has_value());
    EXPECT_FALSE(table.resolve("/worker").has_value());
}

TEST(EmbeddedAssets, HoldTheShellsPages) {
    const AssetTable& table = AssetTable::embedded();
    auto splash = table.get("/splash.html");
    ASSERT_TRUE(splash.has_value());
    EXPECT_NE(splash->find("<div id=\"status\">starting…</div>"), std::string::npos);
    EXPECT_TRUE(table.get("/index.html").has_value());
    auto icon = table.get("/icon-512.png");
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->substr(1, 3), "PNG");
    // Keys are sorted, unique and start with "/".
    std::string_view previous;
    for (const Entry& e : table.entries()) {
        EXPECT_TRUE(e.key.starts_with('/')) << e.key;
        EXPECT_LT(previous, e.key);
        previous = e.key;
    }
}
