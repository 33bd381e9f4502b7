/*
 * Turns off, and later puts back, the key and interpret actions that XkbEscapeRecord counts as
 * escape actions, on every keyboard of the X server. disable() opens a deadline-bound connection
 * and reads every keyboard's keymap. It records the original actions of each device not recorded
 * yet, writes the neutralized actions, then reads every keymap back to check that none is left.
 * restore() loads the record and writes back the originals wherever the server still holds them or
 * their neutralized form. It deletes the record only when the writes succeed. The record lives in
 * a state file, or in memory when that file cannot be written.
 */
#include "platform_linux/X11ServerEscapeKeys.hpp"

#include "diag/DiagLog.hpp"
#include "platform/XdgPaths.hpp"
#include "platform_linux/X11BoundedConnection.hpp"
#include "platform_linux/X11InputDevices.hpp"
#include "platform_linux/XkbKeymapActions.hpp"
#include "platform_linux/XkbKeymapWriter.hpp"
#include "util/FileIO.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace tevorin::platform::linux_impl {

namespace {

// The whole file when it holds at most `limit` bytes.
bool readAtMost(int fd, std::size_t limit, std::string& text) {
    // Reads until end of file. An empty file yields true with empty text. A read error other than
    // EINTR yields false, and so does passing the limit: with a limit of 10, reads of 8 and then 4
    // bytes give 12 and return false.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (text.size() + static_cast<std::size_t>(n) > limit) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The keyboards as they are now, each with what its keymap holds, masters first: a write to a
// master reaches its slaves, so theirs must come after it.
struct Keyboard {
    XInputDevice device;
    // The master keyboard whose writes reach this device (itself for a master); 0 when floating.
    std::uint16_t group = 0;
    XkbKeymapActions keymap;
};

std::optional<std::vector<Keyboard>> readKeyboards(xcb_connection_t* connection) {
    // Both extensions must be announced before the XKB and XInput 2 requests below.
    if (!announceXkb(connection) || !announceXInput2(connection)) {
        diag::DiagLog::log("X 伺服器缺少 XKB 或 XInput 2，無法修改鍵盤的系統按鍵");
        return std::nullopt;
    }
    const auto devices = queryInputDevices(connection);
    if (!devices) return std::nullopt;
    std::vector<Keyboard> keyboards;
    for (const auto& device : *devices) {
        // Any device with keys counts, including a slave pointer that has keys.
        if (!device.hasKeys) continue;
        Keyboard keyboard{device, 0, {}};
        if (device.kind == XInputDevice::Kind::masterKeyboard) {
            keyboard.group = device.id;
        } else if (const auto master = std::find_if(devices->begin(), devices->end(),
                                                    [&](const auto& d) { return d.id == device.attachment; });
                   master != devices->end()) {
            // A slave pointer with keys hangs on a master pointer; its keyboard is the pair's.
            keyboard.group = master->kind == XInputDevice::Kind::masterKeyboard ? master->id : master->attachment;
        }
        keyboards.push_back(std::move(keyboard));
    }
    // Stable, so masters and slaves each keep the order of the device reply.
    std::stable_partition(keyboards.begin(), keyboards.end(), [](const Keyboard& k) { return k.device.isMaster(); });
    std::vector<std::uint16_t> ids;
    for (const auto& keyboard : keyboards)
        ids.push_back(keyboard.device.id);
    // The results are indexed like `ids`, so keyboards[i] takes keymaps[i]. A single unreadable
    // keymap fails the whole read.
    auto keymaps = readKeymapActions(connection, ids);
    for (std::size_t i = 0; i < keyboards.size(); ++i) {
        if (!keymaps[i]) {
            diag::DiagLog::log("無法讀取鍵盤的按鍵動作：" + keyboards[i].device.name);
            return std::nullopt;
        }
        keyboards[i].keymap = std::move(*keymaps[i]);
    }
    return keyboards;
}

bool hasEscapeAction(const std::vector<XkbEscapeRecord::Action>& actions) {
    return std::any_of(actions.begin(), actions.end(), XkbEscapeRecord::isEscapeAction);
}

// Per group, every key with an escape action on any of its devices: each device of the group
// rewrites them all, after its master's writes changed them on it too.
std::map<std::uint16_t, std::set<std::uint8_t>> keysToChange(const std::vector<Keyboard>& keyboards) {
    // Example: master 3 has an escape action on key 22 and its slave 10 on key 67. Group 3 then
    // holds {22, 67}, and both devices write both keys.
    std::map<std::uint16_t, std::set<std::uint8_t>> keys;
    for (const auto& keyboard : keyboards) {
        // A floating keyboard is its own group, under its own id.
        auto& group = keys[keyboard.group != 0 ? keyboard.group : keyboard.device.id];
        for (const auto& [key, actions] : keyboard.keymap.keys) {
            if (hasEscapeAction(actions)) group.insert(key);
        }
    }
    return keys;
}

const std::set<std::uint8_t>& groupKeys(const std::map<std::uint16_t, std::set<std::uint8_t>>& keys,
                                        const Keyboard& keyboard) {
    // at() always finds the group when `keyboard` comes from the same list passed to
    // keysToChange(), which created an entry for each keyboard.
    return keys.at(keyboard.group != 0 ? keyboard.group : keyboard.device.id);
}

// Keeps the current actions of every key of the group, and every interpret that neutralizing would
// change, under its index.
XkbEscapeRecord::Device recordOf(const Keyboard& keyboard, const std::set<std::uint8_t>& keys) {
    XkbEscapeRecord::Device device{keyboard.device.id, keyboard.device.name, {}, {}};
    for (const auto key : keys)
        device.keys[key] = keyboard.keymap.actionsOf(key);
    const auto& interprets = keyboard.keymap.interprets;
    for (std::size_t i = 0; i < interprets.size(); ++i) {
        if (XkbEscapeRecord::neutralized(interprets[i]) != interprets[i])
            device.interprets[static_cast<std::uint16_t>(i)] = interprets[i];
    }
    return device;
}

} // namespace

X11ServerEscapeKeys::X11ServerEscapeKeys(std::string display, std::string stateFile, std::chrono::milliseconds timeout)
    : display_(std::move(display)), stateFile_(std::move(stateFile)), timeout_(timeout) {
    if (display_.empty()) {
        // With DISPLAY unset, display_ stays empty, and both disable() and restore() return false.
        if (const char* fromEnvironment = std::getenv("DISPLAY")) display_ = fromEnvironment;
    }
    if (stateFile_.empty()) stateFile_ = defaultStateFile();
}

std::string X11ServerEscapeKeys::defaultStateFile() {
    return stateHome() + "/tevorin/xkb-escape-actions";
}

bool X11ServerEscapeKeys::disable() {
    if (display_.empty()) return false;
    X11BoundedConnection connection(display_, timeout_);
    if (!connection.get()) {
        diag::DiagLog::log("無法連接 X 伺服器以關閉系統按鍵：" + display_);
        return false;
    }
    const auto keyboards = readKeyboards(connection.get());
    if (!keyboards) return false;
    const auto keys = keysToChange(*keyboards);

    // A device already in the record keeps what was recorded first: its keys are off already.
    XkbEscapeRecord record;
    // The result is ignored. Without a usable record, `record` stays empty, and an unusable file
    // is replaced by the save below.
    loadSaved(record);
    bool recordChanged = false;
    for (const auto& keyboard : *keyboards) {
        const auto* known = record.find(keyboard.device.id);
        // Same id and name: the first record stays. Recording again after an earlier disable would
        // store neutralized actions as the originals.
        if (known && known->name == keyboard.device.name) continue;
        // Same id with another name is a stale entry for an unplugged device, and it is replaced.
        std::erase_if(record.devices, [&](const auto& d) { return d.id == keyboard.device.id; });
        record.devices.push_back(recordOf(keyboard, groupKeys(keys, keyboard)));
        recordChanged = true;
    }
    // Saved before any write, so the originals are kept before the keymaps change. When saving
    // fails, the record stays in memory and the writes go ahead.
    if (recordChanged) save(record);

    XkbKeymapWriter writer(connection.get());
    // Masters come first in the list, so their writes reach their slaves before each slave writes
    // the whole group's keys.
    for (const auto& keyboard : *keyboards) {
        for (const auto key : groupKeys(keys, keyboard)) {
            writer.writeKey(keyboard.keymap, key, XkbEscapeRecord::neutralized(keyboard.keymap.actionsOf(key)));
        }
        const auto& interprets = keyboard.keymap.interprets;
        for (std::size_t i = 0; i < interprets.size(); ++i) {
            const auto neutral = XkbEscapeRecord::neutralized(interprets[i]);
            if (neutral != interprets[i])
                writer.writeInterpret(keyboard.device.id, static_cast<std::uint16_t>(i), neutral);
        }
    }
    const bool written = writer.finish();
    // The server's word, not ours: every keymap read again.
    const auto after = readKeyboards(connection.get());
    // A failed second read counts as not off.
    const bool off = after && std::none_of(after->begin(), after->end(),
                                           [](const Keyboard& k) { return k.keymap.hasEscapeActions(); });
    if (!written || !off) {
        // timedOut() separates a passed deadline from a refusal by the server.
        diag::DiagLog::log(connection.timedOut() ? "關閉系統按鍵逾時：" + display_
                                                 : "X 伺服器未接受關閉系統按鍵的修改：" + display_);
        return false;
    }
    return true;
}

bool X11ServerEscapeKeys::restore() {
    XkbEscapeRecord record;
    const auto saved = loadSaved(record);
    // With no record there is nothing to put back, and that counts as success.
    if (saved == Saved::none) return true;
    if (saved == Saved::unusable) {
        // Nothing exact can be written back; the keys come back when the session loads its keymap.
        forgetSaved();
        return false;
    }
    // The record is kept, so a later call with a display can still restore it.
    if (display_.empty()) return false;
    X11BoundedConnection connection(display_, timeout_);
    if (!connection.get()) {
        diag::DiagLog::log("無法連接 X 伺服器以恢復系統按鍵：" + display_);
        return false;
    }
    const auto keyboards = readKeyboards(connection.get());
    if (!keyboards) return false;

    // Decided from what every keymap held before any write: a master's write changes its slaves.
    XkbKeymapWriter writer(connection.get());
    for (const auto& keyboard : *keyboards) {
        const auto* recorded = record.find(keyboard.device.id);
        // A device unplugged since: its id may belong to another one now.
        if (!recorded || recorded->name != keyboard.device.name) continue;
        for (const auto& [key, original] : recorded->keys) {
            const auto& current = keyboard.keymap.actionsOf(key);
            // Someone else's keymap loaded meanwhile stays; it is written too, as the master's write
            // before this one changed it.
            const bool ours = current == original || current == XkbEscapeRecord::neutralized(original);
            writer.writeKey(keyboard.keymap, key, ours ? original : current);
        }
        const auto& interprets = keyboard.keymap.interprets;
        for (const auto& [index, original] : recorded->interprets) {
            // Indices past the current interpret list are skipped. An interpret is restored only
            // when it holds exactly the neutralized original.
            if (index >= interprets.size()) continue;
            if (interprets[index] == XkbEscapeRecord::neutralized(original))
                writer.writeInterpret(keyboard.device.id, index, original);
        }
    }
    // On failure the record is kept, so a later restore() can try again.
    if (!writer.finish()) {
        diag::DiagLog::log(connection.timedOut() ? "恢復系統按鍵逾時：" + display_
                                                 : "X 伺服器未接受恢復系統按鍵的修改：" + display_);
        return false;
    }
    forgetSaved();
    return true;
}

X11ServerEscapeKeys::Saved X11ServerEscapeKeys::loadSaved(XkbEscapeRecord& record) const {
    // A record that could not be saved, held in memory, takes precedence over the file.
    if (unsaved_) {
        record = *unsaved_;
        return Saved::valid;
    }
    util::UniqueFd fd(::open(stateFile_.c_str(), O_RDONLY | O_CLOEXEC));
    // Only a missing file means no record. Any other open error, an oversized file, or text that
    // does not parse makes it unusable.
    if (fd.get() < 0 && errno == ENOENT) return Saved::none;
    std::string text;
    if (fd.get() >= 0 && readAtMost(fd.get(), XkbEscapeRecord::kMaxTextBytes, text)) {
        if (auto parsed = XkbEscapeRecord::parse(text)) {
            record = std::move(*parsed);
            return Saved::valid;
        }
    }
    diag::DiagLog::log("系統按鍵紀錄無法使用：" + stateFile_);
    return Saved::unusable;
}

// The directory is created with mode 0700 and the file is replaced atomically with mode 0600.
void X11ServerEscapeKeys::save(const XkbEscapeRecord& record) {
    const std::string text = record.format();
    if (!makeDirectories(util::parentFolder(stateFile_), 0700) ||
        !util::replaceFileAtomically(stateFile_, text.data(), text.size(), 0600)) {
        diag::DiagLog::log("無法保存系統按鍵紀錄：" + stateFile_ + "：" + util::errnoText(errno));
        // Kept in memory, so loadSaved() in this process still finds the record.
        unsaved_ = record;
        return;
    }
    // The file now holds the record, so the in-memory copy is dropped.
    unsaved_.reset();
}

void X11ServerEscapeKeys::forgetSaved() {
    unsaved_.reset();
    ::unlink(stateFile_.c_str());
}

} // namespace tevorin::platform::linux_impl
