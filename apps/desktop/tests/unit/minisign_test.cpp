#include "base/minisign.hpp"

#include <gtest/gtest.h>

#include "update_test_support.hpp"

namespace brindle::base {
namespace {

using testing::MinisignKey;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Replaces line `n` (0-based) of a signature file, given and returned as Base64.
std::string with_line(const std::string& signature, std::size_t n, const std::string& line) {
    std::string file = *base64_decode(signature);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = file.find('\n', start)) != std::string::npos; start = lf + 1) {
        lines.push_back(file.substr(start, lf - start));
    }
    lines.at(n) = line;
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return base64_encode(out);
}

TEST(Minisign, AcceptsOnlyTheKeysOwnSignatureOfTheExactBytes) {
    TempDir dir;
    const MinisignKey key(dir.path(), "release");
    const MinisignKey other(dir.path(), "other");
    const std::string data = std::string("release archive\0with a NUL", 26);
    write_file(dir / "archive", data);
    const std::string prehashed = key.sign(dir / "archive");
    const std::string legacy = key.sign(dir / "archive", true);
    const std::string foreign = other.sign(dir / "archive");

    struct Case {
        const char* what;
        std::string data;
        std::string signature;
        std::string pubkey;
        const char* error;  // the start of the error text; nullptr when it verifies
    };
    const std::string decoded = *base64_decode(prehashed);
    const Case cases[] = {
        {"prehashed (ED)", data, prehashed, key.config_value(), nullptr},
        {"legacy (Ed)", data, legacy, key.config_value(), nullptr},
        {"another key's signature", data, foreign, key.config_value(),
         "the signature was made with another key"},
        {"tampered data", data + "x", prehashed, key.config_value(),
         "the signature does not match the archive"},
        {"tampered data, legacy", "Release archive", legacy, key.config_value(),
         "the signature does not match the archive"},
        {"truncated data", data.substr(0, 10), prehashed, key.config_value(),
         "the signature does not match the archive"},
        // The trusted comment is covered by the global signature.
        {"altered trusted comment", data, with_line(prehashed, 2, "trusted comment: evil"),
         key.config_value(), "the trusted comment's signature does not verify"},
        {"signature not Base64", data, "%%%", key.config_value(),
         "the signature could not be decoded"},
        {"signature file cut short", data, base64_encode(decoded.substr(0, decoded.size() / 2)),
         key.config_value(), "the signature is not a minisign signature"},
        {"public key not Base64", data, prehashed, "not base64!",
         "the public key could not be decoded"},
        {"public key of the wrong form", data, prehashed, base64_encode("a\nb\n"),
         "the public key is not a minisign public key"},
    };
    for (const Case& c : cases) {
        auto verified = minisign_verify(c.data, c.signature, c.pubkey);
        if (c.error == nullptr) {
            ASSERT_TRUE(verified.has_value()) << c.what << ": " << verified.error();
            // What the signer vouched for besides the bytes: the release it names.
            EXPECT_EQ(*verified, "release") << c.what;
        } else {
            ASSERT_FALSE(verified.has_value()) << c.what;
            EXPECT_TRUE(verified.error().starts_with(c.error))
                << c.what << ": " << verified.error();
        }
    }
}

TEST(Minisign, ThePublicKeyHasTheFormTheBuildCarries) {
    TempDir dir;
    const MinisignKey key(dir.path(), "release");
    // 152 Base64 characters: two lines of 56 characters, each ended by a line feed.
    EXPECT_EQ(key.config_value().size(), 152u);
}

}  // namespace
}  // namespace brindle::base
