/*
 * Decides which XKB actions count as escapes, builds their neutralized copies, and writes and
 * reads the record of originals as line-based text. format() writes a magic line and then, per
 * device, a "device" line followed by its "key" and "interpret" lines, each holding a kind, a
 * number and hex bytes. parse() accepts only that shape: key and interpret lines attach to the
 * latest device line, and any malformed, oversized, duplicate or unknown line rejects the whole
 * text. Interpretations matched by isRefusedInterpret() are never altered, so they never count as
 * escapes.
 */
#include "platform_linux/XkbEscapeRecord.hpp"

#include "util/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tevorin::platform::linux_impl {

namespace {

// Must be the first line exactly; any other first line fails parse().
constexpr std::string_view kMagic = "tevorin-xkb-escape-actions 1";
// XKB action types (XkbSA_*) and interpretation fields the lock looks at.
constexpr std::uint8_t kTerminate = 12;
constexpr std::uint8_t kSwitchScreen = 13;
constexpr std::uint8_t kServerPrivate = 0x86;
constexpr std::uint8_t kMatchAnyOfOrNone = 1;

// Whole-text decimal parse: a sign, spaces, trailing characters or a value outside Number's range
// all give none, so "300" fails as a key code.
template <class Number> std::optional<Number> number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "word rest": the first field and what follows the single space after it.
std::pair<std::string_view, std::string_view> split(std::string_view line) {
    // Only the first space splits, so rest keeps any later spaces and the value field gets
    // everything after the second space.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

} // namespace

bool XkbEscapeRecord::isEscapeAction(const Action& action) {
    // Only the type byte, the first of the 8, decides.
    return action[0] == kTerminate || action[0] == kSwitchScreen || action[0] == kServerPrivate;
}

XkbEscapeRecord::Action XkbEscapeRecord::neutralized(const Action& action) {
    // Escape actions become all-zero bytes; every other action passes through byte for byte.
    return isEscapeAction(action) ? Action{} : action;
}

std::vector<XkbEscapeRecord::Action> XkbEscapeRecord::neutralized(const std::vector<Action>& actions) {
    // Keeps length and order, so each position still lines up with the key's original action list.
    std::vector<Action> result;
    for (const auto& action : actions)
        result.push_back(neutralized(action));
    return result;
}

XkbEscapeRecord::Interpret XkbEscapeRecord::neutralized(const Interpret& interpret) {
    Action action;
    // The interpretation's action is its last 8 bytes, starting at kInterpretActionOffset.
    std::copy_n(interpret.begin() + kInterpretActionOffset, action.size(), action.begin());
    if (!isEscapeAction(action) || isRefusedInterpret(interpret)) return interpret;
    Interpret result = interpret;
    // Only the action bytes are zeroed; the symbol and match bytes are kept, so the interpretation
    // still matches the same keys.
    std::fill(result.begin() + kInterpretActionOffset, result.end(), 0);
    return result;
}

bool XkbEscapeRecord::isRefusedInterpret(const Interpret& interpret) {
    std::uint32_t symbol = 0;
    // Reads the first 4 bytes as the symbol in host byte order; memcpy avoids an unaligned read.
    std::memcpy(&symbol, interpret.data(), sizeof symbol);
    // All four must hold: symbol 0, byte 5 equal to kMatchAnyOfOrNone, byte 4 equal to 0xff, and a
    // server-private action type.
    return symbol == 0 && interpret[5] == kMatchAnyOfOrNone && interpret[4] == 0xff &&
           interpret[kInterpretActionOffset] == kServerPrivate;
}

const XkbEscapeRecord::Device* XkbEscapeRecord::find(std::uint16_t id) const {
    // Linear search; the returned pointer points into devices and goes stale when devices grows.
    const auto it = std::find_if(devices.begin(), devices.end(), [id](const Device& d) { return d.id == id; });
    return it == devices.end() ? nullptr : &*it;
}

std::string XkbEscapeRecord::format() const {
    std::string text(kMagic);
    text += '\n';
    for (const auto& device : devices) {
        // The name is hex-encoded so spaces or newlines in it cannot break the line format.
        text +=
            "device " + std::to_string(device.id) + ' ' +
            tevorin::text::hexEncode({reinterpret_cast<const std::uint8_t*>(device.name.data()), device.name.size()}) +
            '\n';
        for (const auto& [key, actions] : device.keys) {
            // A key's actions go out as one run of 8-byte groups; an empty list writes an empty
            // hex field.
            text += "key " + std::to_string(key) + ' ' +
                    tevorin::text::hexEncode(
                        {reinterpret_cast<const std::uint8_t*>(actions.data()), actions.size() * sizeof(Action)}) +
                    '\n';
        }
        for (const auto& [index, interpret] : device.interprets)
            text += "interpret " + std::to_string(index) + ' ' + tevorin::text::hexEncode(interpret) + '\n';
    }
    return text;
}

std::optional<XkbEscapeRecord> XkbEscapeRecord::parse(std::string_view text) {
    // The size cap bounds the work spent on a foreign file, and text cut off inside its last line
    // fails the newline test.
    if (text.size() > kMaxTextBytes || !text.ends_with('\n')) return std::nullopt;
    XkbEscapeRecord record;
    bool first = true;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto line = text.substr(0, newline);
        // Because the text ends with a newline, every line has one, so newline is never npos here.
        text.remove_prefix(newline + 1);
        if (first) {
            if (line != kMagic) return std::nullopt;
            first = false;
            continue;
        }
        const auto [kind, rest] = split(line);
        const auto [field, value] = split(rest);
        // Every line kind, device lines included, needs a decodable hex value.
        const auto bytes = tevorin::text::hexDecode(value);
        if (!bytes) return std::nullopt;
        if (kind == "device") {
            const auto id = number<std::uint16_t>(field);
            // Device ids must be unique within a record.
            if (!id || record.find(*id)) return std::nullopt;
            record.devices.push_back({*id, std::string(bytes->begin(), bytes->end()), {}, {}});
            continue;
        }
        // Key and interpret lines belong to the latest device line; one that comes before any
        // device line rejects the text.
        if (record.devices.empty()) return std::nullopt;
        auto& device = record.devices.back();
        if (kind == "key") {
            const auto key = number<std::uint8_t>(field);
            // No bytes: the key had no actions.
            if (!key || bytes->size() % sizeof(Action) != 0 || bytes->size() / sizeof(Action) > kMaxActionsPerKey ||
                device.keys.count(*key) != 0)
                return std::nullopt;
            // A 24-byte value gives 3 actions; lengths that are not a multiple of 8, or longer
            // than kMaxActionsPerKey actions, were refused above.
            auto& actions = device.keys[*key];
            actions.resize(bytes->size() / sizeof(Action));
            if (!actions.empty()) std::memcpy(actions.data(), bytes->data(), bytes->size());
        } else if (kind == "interpret") {
            const auto index = number<std::uint16_t>(field);
            // Exactly 16 bytes, and at most one line per index.
            if (!index || bytes->size() != sizeof(Interpret) || device.interprets.count(*index) != 0)
                return std::nullopt;
            std::copy(bytes->begin(), bytes->end(), device.interprets[*index].begin());
        } else {
            // An unknown line kind rejects the whole record.
            return std::nullopt;
        }
    }
    if (first) return std::nullopt;
    return record;
}

} // namespace tevorin::platform::linux_impl
