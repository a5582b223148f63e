#include "base/minisign.hpp"

#include <sodium.h>

#include <array>
#include <vector>

namespace brindle::base {
namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kPublicKeySize = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;           // 64
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (lf == std::string_view::npos) {
            break;
        }
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::string hex_id(std::string_view id) {
    // minisign prints key ids as the little-endian 64-bit number in upper-case hex.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = id.size(); i-- > 0;) {
        const auto b = static_cast<unsigned char>(id[i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool ed25519_ok(std::string_view signature, std::string_view message, std::string_view key) {
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(),
                                       reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (sodium_init() < 0) {
        return std::unexpected(std::string("the crypto library could not start"));
    }
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::unexpected(std::string("invalid Base64"));
    }
    out.resize(length);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::expected<std::string, std::string> minisign_verify_files(std::string_view data,
                                                              std::string_view signature_file,
                                                              std::string_view pubkey_file) {
    if (sodium_init() < 0) {
        return std::unexpected(std::string("the crypto library could not start"));
    }
    // The public key: an untrusted comment, then "Ed", the key id and the key.
    const auto key_lines = lines_of(pubkey_file);
    if (key_lines.size() < 2) {
        return std::unexpected(std::string("the public key is not a minisign public key"));
    }
    const auto key = base64_decode(key_lines[1]);
    if (!key || key->size() != 2 + kKeyIdSize + kPublicKeySize || !key->starts_with("Ed")) {
        return std::unexpected(std::string("the public key is not a minisign public key"));
    }
    const std::string_view key_id = std::string_view(*key).substr(2, kKeyIdSize);
    const std::string_view public_key = std::string_view(*key).substr(2 + kKeyIdSize);

    // The signature: an untrusted comment, the signature line, the trusted comment and the
    // global signature over signature and trusted comment.
    const auto sig_lines = lines_of(signature_file);
    if (sig_lines.size() < 4 || !sig_lines[2].starts_with(kTrustedPrefix)) {
        return std::unexpected(std::string("the signature is not a minisign signature"));
    }
    const auto sig = base64_decode(sig_lines[1]);
    if (!sig || sig->size() != 2 + kKeyIdSize + kSignatureSize) {
        return std::unexpected(std::string("the signature is not a minisign signature"));
    }
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    const std::string_view sig_key_id = std::string_view(*sig).substr(2, kKeyIdSize);
    const std::string_view signature = std::string_view(*sig).substr(2 + kKeyIdSize);
    if (algorithm != "Ed" && algorithm != "ED") {
        return std::unexpected("unsupported signature algorithm " + std::string(algorithm));
    }
    if (sig_key_id != key_id) {
        return std::unexpected("the signature was made with another key (key id " +
                               hex_id(sig_key_id) + ", expected " + hex_id(key_id) + ")");
    }
    const auto global = base64_decode(sig_lines[3]);
    if (!global || global->size() != kSignatureSize) {
        return std::unexpected(std::string("the signature is not a minisign signature"));
    }

    bool valid = false;
    if (algorithm == "ED") {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(),
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        valid = ed25519_ok(
            signature,
            std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
            public_key);
    } else {
        valid = ed25519_ok(signature, data, public_key);
    }
    if (!valid) {
        return std::unexpected(std::string("the signature does not match the archive"));
    }
    const std::string_view trusted = sig_lines[2].substr(kTrustedPrefix.size());
    std::string signed_comment(signature);
    signed_comment += trusted;
    if (!ed25519_ok(*global, signed_comment, public_key)) {
        return std::unexpected(std::string("the trusted comment's signature does not verify"));
    }
    return std::string(trusted);
}

std::expected<std::string, std::string> minisign_verify(std::string_view data,
                                                        std::string_view signature_base64,
                                                        std::string_view pubkey_base64) {
    const auto key_file = base64_decode(pubkey_base64);
    if (!key_file) {
        return std::unexpected("the public key could not be decoded: " + key_file.error());
    }
    const auto sig_file = base64_decode(signature_base64);
    if (!sig_file) {
        return std::unexpected("the signature could not be decoded: " + sig_file.error());
    }
    return minisign_verify_files(data, *sig_file, *key_file);
}

}  // namespace brindle::base
