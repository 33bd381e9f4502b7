#pragma once
// The lock on GNOME Wayland, where no client may grab input: the tevorin-lock GNOME Shell extension
// covers every monitor and holds all input inside the compositor; this asks it over the session
// bus. The extension must be the system's own (not one of the same name in the user's home) and
// answer from the shell's own connection. The emergency panel is the extension's: what is typed
// there arrives over a private socket pair handed over with the lock, never over the bus. Ending
// the lock (or taking over one whose student died) carries the root guard's signature over the
// extension's nonce; without a guard only this connection, which locked, may end it.
// Thread-safety: main thread only; a guarded release waits for the guard on a thread of its own.
#include "platform/GuardChannel.hpp"
#include "platform/InputGrab.hpp"
#include "util/FileIO.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tevorin::platform::linux_impl {

class SdBusConnection;

class GnomeShellLock final : public InputGrab {
public:
    static constexpr const char* kUUID = "tevorin-lock@tevorin.org";
    static constexpr const char* kBusName = "org.tevorin.Lock";
    static constexpr const char* kPath = "/org/tevorin/Lock";
    static constexpr const char* kInterface = "org.tevorin.Lock1";
    // The lock's colour where no broadcast shows (the lock view's).
    static constexpr const char* kColour = "#0D0D12";
    // A guarded unlock waits for the guard to take the unlock first, at most this long.
    static constexpr double kReleaseRetrySeconds = 5.0;

    // Whether this session is one where the compositor holds the lock: Wayland.
    static bool isWaylandSession();

    // `guard`: the root guard that started this process; null without one.
    explicit GnomeShellLock(std::shared_ptr<GuardChannel> guard);
    ~GnomeShellLock() override;

    bool tryGrab() override;
    void release() override;
    bool isHeld() override;
    bool canEverGrab() const override;
    std::string unavailableReason() const override { return reason_; }
    int fileDescriptor() const override { return channel_.get(); }
    void processEvents() override;
    bool showsOwnUnlockPanel() const override { return true; }
    std::optional<int> screensCovered() const override { return held_ ? static_cast<int>(monitors_) : 0; }
    void answerPassword(bool right, const std::string& message) override;

    struct State {
        bool locked = false;
        bool inputHeld = false;
        bool isOwner = false;
        unsigned monitors = 0;
    };

private:
    SdBusConnection* bus() const;
    bool releaseAsOwner();
    void releaseThroughGuard();

    std::shared_ptr<GuardChannel> guard_;
    mutable std::unique_ptr<SdBusConnection> bus_;
    mutable std::string reason_;
    util::UniqueFd channel_; // ours
    util::UniqueFd peer_;    // the extension's, handed over with each lock
    std::string received_;
    bool held_ = false;
    unsigned monitors_ = 0;
    // A newer lock ends a guarded release still waiting for the guard.
    std::shared_ptr<std::atomic<unsigned>> generation_ = std::make_shared<std::atomic<unsigned>>(0);
    std::thread releaser_;
};

} // namespace tevorin::platform::linux_impl
