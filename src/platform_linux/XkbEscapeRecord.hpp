#pragma once
// The XKB actions that act below every client, and the record of the ones the lock took out of each
// keyboard's loaded keymap. The record holds, per device, the original actions of every key and
// symbol interpretation the lock changed, so that restoring writes back exactly what was there;
// it is a small text file, so the next run can undo what a crashed one left.
// Thread-safety: plain values.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevorin::platform::linux_impl {

struct XkbEscapeRecord {
    // XKB's wire formats: an action is 8 bytes (type first), a symbol interpretation 16 (its
    // action last).
    using Action = std::array<std::uint8_t, 8>;
    using Interpret = std::array<std::uint8_t, 16>;
    static constexpr std::size_t kInterpretActionOffset = 8;
    static constexpr std::size_t kMaxActionsPerKey = 255;
    // A record is a few kilobytes per keyboard; anything far larger is not ours.
    static constexpr std::size_t kMaxTextBytes = 1 << 20;

    struct Device {
        std::uint16_t id = 0;
        std::string name; // the device's name when recorded: ids are reused for other devices
        std::map<std::uint8_t, std::vector<Action>> keys;
        std::map<std::uint16_t, Interpret> interprets;
    };
    std::vector<Device> devices;

    // Virtual terminal switching (SwitchScreen), the server kill (Terminate) and the X server's
    // private actions (ungrab, break grabs, print grabs or windows, video mode switching).
    static bool isEscapeAction(const Action& action);
    // The action with every escape action replaced by NoAction.
    static Action neutralized(const Action& action);
    static std::vector<Action> neutralized(const std::vector<Action>& actions);
    static Interpret neutralized(const Interpret& interpret);
    // The server drops this interpretation when a client sends it, shifting those after it: it is
    // never rewritten.
    static bool isRefusedInterpret(const Interpret& interpret);

    const Device* find(std::uint16_t id) const;
    std::string format() const;
    // None for text that is not a whole record of this format.
    static std::optional<XkbEscapeRecord> parse(std::string_view text);
};

} // namespace tevorin::platform::linux_impl
