#pragma once
// The guard's own Ed25519 key, with which it proves to the compositor's lock (the GNOME Shell
// extension, which runs as the session's user) that ending or taking over a lock is the guard's
// decision: the private half stays in root's state folder, the public half is written where only
// root can write and the extension reads it.
// Thread-safety: sign() is safe from any thread once made.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::guard {

class LockSigningKey {
public:
    // What a proof is made over: the purpose's context, then the compositor's nonce.
    static constexpr const char* kUnlockContext = "tevorin-lock-unlock\n";
    static constexpr const char* kTakeOverContext = "tevorin-lock-takeover\n";

    // The key in `privateFile` (made, 0600, when missing), its public half (PEM) written to
    // `publicFile` (0644) when that does not already hold it. None with `error` filled on failure.
    static std::optional<LockSigningKey> loadOrMake(const std::string& privateFile, const std::string& publicFile,
                                                    std::string& error);

    // The 64-byte signature of `message`.
    std::string sign(std::string_view message) const;
    const std::string& publicPEM() const { return publicPEM_; }

private:
    struct Key;
    LockSigningKey(std::shared_ptr<Key> key, std::string publicPEM)
        : key_(std::move(key)), publicPEM_(std::move(publicPEM)) {}

    std::shared_ptr<Key> key_;
    std::string publicPEM_;
};

} // namespace tevorin::guard
