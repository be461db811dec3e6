// What the update commands are given instead of reaching for built-in values: the service
// address, the trust roots, the signing key, the limits and the cache folder. built_in()
// holds the shipped values; tests build their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace corvalt::app_update {

struct UpdateSettings {
    // Base address of the update service; "/v1/update/config" is appended.
    std::string service_url;
    // One total time-out per request, the body included.
    std::chrono::milliseconds timeout{std::chrono::seconds(600)};
    // Trust roots (PEM); empty means the system CA bundle.
    std::filesystem::path ca_file;
    // PEM public key (ECDSA P-256) that installer signatures must verify against.
    std::string installer_public_key;
    std::uint64_t installer_max_bytes = 1ull << 30;
    // The application's cache folder, or why it cannot be named.
    tl::expected<std::filesystem::path, std::string> cache_dir =
        tl::unexpected(std::string("no cache directory"));

    static UpdateSettings built_in(tl::expected<std::filesystem::path, std::string> cache_dir);
};

// The configuration body is small; anything past this is not a configuration.
inline constexpr std::uint64_t kConfigMaxBytes = 1u << 20;
inline constexpr const char* kFallbackInstallerName = "Corvalt-update.deb";

}  // namespace corvalt::app_update
