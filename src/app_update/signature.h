// Installer signatures: a detached file beside the installer holding the Base64 text of a
// DER-encoded ECDSA P-256 signature over the installer's SHA-256 digest (what
// `openssl dgst -sha256 -sign key.pem installer | openssl base64 -A` writes). The digest
// is computed while the installer streams in, so the file is never read a second time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvalt::app_update {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    Sha256Digest finish();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Checks the signature text against the PEM public key. The error says why it failed in
// words fit for "installer signature check failed: {reason}".
tl::expected<void, std::string> verify_installer_signature(std::string_view public_key_pem,
                                                           const Sha256Digest& digest,
                                                           std::string_view signature_base64);

}  // namespace corvalt::app_update
