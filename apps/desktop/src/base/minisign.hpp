#pragma once

// minisign signatures (Ed25519): the legacy "Ed" kind, signed over the data itself, and the
// prehashed "ED" kind, signed over the data's BLAKE2b-512 digest. Both carry a trusted
// comment covered by a second, global signature, and both name the key that made them.

#include <expected>
#include <string>
#include <string_view>

namespace brindle::base {

// Checks `data` against a signature, both given as the Base64 of the whole file minisign
// writes (the update manifest's "signature" and the build's public key). Succeeds only if
// the key ids agree and both the signature and the global signature verify, and then
// yields the trusted comment (without its "trusted comment: " prefix): the one line of the
// signature file that the key's holder vouches for besides the data.
std::expected<std::string, std::string> minisign_verify(std::string_view data,
                                                        std::string_view signature_base64,
                                                        std::string_view pubkey_base64);

// The same with the two files' texts as minisign writes them.
std::expected<std::string, std::string> minisign_verify_files(std::string_view data,
                                                              std::string_view signature_file,
                                                              std::string_view pubkey_file);

// Standard Base64 (with padding) decoding; fails on anything else.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace brindle::base
