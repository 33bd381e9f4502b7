#pragma once
// A release archive: a .tar.gz of the installed tree under one folder "tevorin/" with a VERSION
// file, and beside it a detached signature: the signer's raw Ed25519 public key (32 bytes) then
// the signature of the whole archive (64 bytes).
// Thread-safety: stateless; every call is safe from any thread, and each reads or writes the disk, so
// run it on a worker.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tevorin::core {

class UpdateArchive {
public:
    static constexpr const char* topFolder = "tevorin";
    static constexpr std::size_t publicKeySize = 32;
    static constexpr std::size_t signatureSize = 64;
    static constexpr std::uint64_t maxUnpackedBytes = 1ULL << 30;
    static constexpr std::size_t maxEntries = 20'000;

    enum class Verdict { valid, invalid, otherSigner };
    // invalid: unreadable, malformed or not made by the key it names; otherSigner: a sound
    // signature by a key other than `trustedKey` (raw 32 bytes).
    static Verdict verify(const std::filesystem::path& archive, const std::filesystem::path& signatureFile,
                          const std::string& trustedKey);

    // Unpacks into `destination` (created). Refuses absolute names, "..", anything outside the top
    // folder, links that point out of the tree, devices and oversized content. Returns an error text.
    static std::optional<std::string> unpack(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination);

    // The raw key from a PEM public key; empty when it is not an Ed25519 key.
    static std::string rawPublicKeyFromPEM(const std::string& pem);
};

} // namespace tevorin::core
