/*
 * Computes SHA-256 digests piece by piece and checks a Base64 ECDSA P-256 signature over such a
 * digest, all through OpenSSL's EVP interface. Sha256 keeps its EVP_MD_CTX behind a private Ctx,
 * so the header needs no OpenSSL include; a caller feeds bytes with update() and reads the digest
 * with finish(). verify_installer_signature parses the PEM key and requires the P-256 curve,
 * decodes the signature text, and verifies the signature against the already computed digest
 * rather than the installer bytes. Each OpenSSL object is owned by a unique_ptr with its matching
 * free function, so every early return releases what was made.
 */
#include "app_update/signature.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace corvalt::app_update {
namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Returns null for anything but an EC key on the P-256 curve, so a key of another type or curve is
// reported as a bad setting instead of failing later at verification.
std::unique_ptr<EVP_PKEY, PkeyDeleter> read_p256_public_key(std::string_view pem) {
    // The memory BIO reads the PEM text in place, so it must not outlive pem.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
    char group[64] = {};
    // OpenSSL names the P-256 curve "prime256v1"; a failed query is treated the same as a
    // different curve.
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1 ||
        std::string_view(group) != "prime256v1")
        return nullptr;
    return key;
}

// Standard Base64 with padding; line breaks and blanks (as `openssl base64` wraps its
// output) are skipped.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
    // Blanks are dropped first so that wrapped output still counts; no text at all, or a length
    // that is not a multiple of four, is refused before decoding.
    if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
    // Three bytes per four characters is the most the text can decode to.
    std::vector<unsigned char> out(compact.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                            static_cast<int>(compact.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    if (compact.back() == '=') ++padding;
    if (compact.size() >= 2 && compact[compact.size() - 2] == '=') ++padding;
    // "=" anywhere but at the end is no Base64 (EVP_DecodeBlock does not object).
    if (compact.find('=') < compact.size() - padding) return std::nullopt;
    // For "QQ==", EVP_DecodeBlock returns 3 and padding is 2, so one byte remains; "QQ=A" gives
    // padding 1 and an "=" at index 2, below 3, so it was refused above.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace

struct Sha256::Ctx {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    // Throwing here means an existing Sha256 always holds an initialised context.
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int n = 0;
    // The digest is always 32 bytes, so the written length n is not needed.
    EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &n);
    return digest;
}

tl::expected<void, std::string> verify_installer_signature(std::string_view public_key_pem,
                                                           const Sha256Digest& digest,
                                                           std::string_view signature_base64) {
    // OpenSSL queues the reasons of a failed check per thread; they are not ours to keep.
    struct ClearErrors {
        // Runs on every return path below, success included.
        ~ClearErrors() { ERR_clear_error(); }
    } clear_errors;
    auto key = read_p256_public_key(public_key_pem);
    if (!key) return tl::unexpected(std::string("the signing key setting is no P-256 public key"));
    auto signature = decode_base64(signature_base64);
    if (!signature) return tl::unexpected(std::string("signature is not valid Base64"));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The signature covers the digest and not the installer bytes, so the context verifies a
    // precomputed value and must be told SHA-256 produced it.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return tl::unexpected(std::string("signature cannot be checked"));
    // Any result other than 1 is reported as a mismatch, whether the signature is wrong or
    // malformed.
    if (EVP_PKEY_verify(ctx.get(), signature->data(), signature->size(), digest.data(),
                        digest.size()) != 1)
        return tl::unexpected(std::string("signature does not match the installer"));
    return {};
}

}  // namespace corvalt::app_update
