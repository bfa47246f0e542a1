// Minisign signatures, checked with libsodium: the public key and the
// signature each arrive as base64 of their text files. Only the prehashed
// form ("ED": Ed25519 over the BLAKE2b-512 of the file) is accepted.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct crypto_generichash_blake2b_state;

namespace vestoro::updater::minisign {

using KeyId = std::array<unsigned char, 8>;
using Digest = std::array<unsigned char, 64>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    std::array<unsigned char, 2> algorithm{};
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file);
std::expected<Signature, std::string> parse_signature(std::string_view base64_of_file);

// Everything that does not need the file: the form, the key id and the
// trusted comment's global signature.
std::expected<void, std::string> check_signer(const PublicKey& key, const Signature& sig);

// The full check against the file's BLAKE2b-512 digest.
std::expected<void, std::string> verify_digest(const PublicKey& key, const Signature& sig, const Digest& digest);

// The full check of a file held in memory.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::byte> data);

// BLAKE2b-512 over a stream of pieces.
class Hasher {
public:
    Hasher();
    void update(std::span<const std::byte> piece);
    Digest finish();

private:
    struct Free {
        void operator()(crypto_generichash_blake2b_state* s) const;
    };
    std::unique_ptr<crypto_generichash_blake2b_state, Free> state_;
};

}  // namespace vestoro::updater::minisign
