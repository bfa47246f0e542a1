/*
 * Parses minisign public-key and signature files, each given as base64 of the whole text file, and
 * verifies prehashed Ed25519 signatures with libsodium. The outer base64 is decoded to text, split
 * into lines, and the key or signature line is decoded again into fixed-size fields. check_signer
 * checks the algorithm, key id and global signature over the trusted comment; verify_digest adds
 * the signature over the BLAKE2b-512 digest that Hasher builds piece by piece.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace vestoro::updater::minisign {

namespace {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no safe way on without a working library
    });
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    ensure_sodium();
    // Every 4 base64 characters give at most 3 bytes; the extra 3 leave room for a short last
    // group, so 8 characters get a 9-byte buffer for at most 6 bytes.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Spaces, tabs and line breaks are skipped, and the end pointer must reach the end of the
    // input, so any other stray character makes the whole text invalid instead of being cut off.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Splits the decoded file into lines, without their "\n" or "\r\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final newline adds no empty line: "a\nb\n" gives "a" and "b", while "a\n\nb" keeps the
    // empty middle line.
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::expected<std::string, std::string> decode_file(std::string_view base64_of_file, const char* what) {
    auto bytes = decode_base64(base64_of_file);
    if (!bytes) return std::unexpected(std::string(what) + " is not base64");
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file) {
    auto file = decode_file(base64_of_file, "the public key");
    if (!file) return std::unexpected(file.error());
    const auto lines = split_lines(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
        return std::unexpected(std::string("the public key is not a minisign public-key file"));
    }
    auto raw = decode_base64(lines[1]);
    // A public-key line decodes to 42 bytes: the algorithm "Ed", an 8-byte key id and a 32-byte
    // Ed25519 key.
    if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
    }
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_of_file) {
    auto file = decode_file(base64_of_file, "the signature");
    if (!file) return std::unexpected(file.error());
    const auto lines = split_lines(*file);
    // The lines are, in order, the untrusted comment, the signature line, the trusted comment and
    // the trusted comment's global signature.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected(std::string("the signature is not a minisign signature file"));
    }
    auto raw = decode_base64(lines[1]);
    // 74 bytes: two algorithm bytes, the 8-byte key id and the 64-byte signature.
    if (!raw || raw->size() != 2 + 8 + 64) return std::unexpected(std::string("the signature line is malformed"));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) {
        return std::unexpected(std::string("the trusted comment's signature is malformed"));
    }
    Signature s;
    std::memcpy(s.algorithm.data(), raw->data(), 2);
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    // Only the text after "trusted comment: " is kept, as that is what the global signature
    // covers.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

std::expected<void, std::string> check_signer(const PublicKey& key, const Signature& sig) {
    ensure_sodium();
    // "Ed" with a lower-case d signs the file itself and "ED" its BLAKE2b-512 digest; only "ED"
    // passes.
    if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd') {
        // Packages are signed prehashed; the deprecated unhashed form has no use
        // here, and refusing it is what verifying with -H does.
        return std::unexpected(std::string("legacy (unhashed) signatures are not accepted"));
    }
    if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') {
        return std::unexpected(std::string("unknown signature algorithm"));
    }
    if (sig.key_id != key.key_id) {
        return std::unexpected(std::string("the signature was made with a different key"));
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, so
    // neither can be swapped without this check failing.
    std::vector<unsigned char> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0) {
        return std::unexpected(std::string("the trusted comment's signature does not verify"));
    }
    return {};
}

std::expected<void, std::string> verify_digest(const PublicKey& key, const Signature& sig, const Digest& digest) {
    // The signer check runs first, so a wrong form, key or comment is reported before the digest
    // is tested.
    if (auto ok = check_signer(key, sig); !ok) return ok;
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
        return std::unexpected(std::string("the signature does not verify"));
    }
    return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::byte> data) {
    Hasher h;
    h.update(data);
    return verify_digest(key, sig, h.finish());
}

void Hasher::Free::operator()(crypto_generichash_blake2b_state* s) const { delete s; }

Hasher::Hasher() : state_(new crypto_generichash_blake2b_state) {
    ensure_sodium();
    // The digest length is libsodium's maximum, 64 bytes, matching Digest and what "ED" signatures
    // cover.
    crypto_generichash_blake2b_init(state_.get(), nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
}

void Hasher::update(std::span<const std::byte> piece) {
    crypto_generichash_blake2b_update(state_.get(), reinterpret_cast<const unsigned char*>(piece.data()),
                                      piece.size());
}

Digest Hasher::finish() {
    Digest d{};
    crypto_generichash_blake2b_final(state_.get(), d.data(), d.size());
    return d;
}

}  // namespace vestoro::updater::minisign
