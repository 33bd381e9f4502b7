/*
 * Folds the XInput 2 device hierarchy under the core master pair and later rebuilds it. The
 * constructor selects hierarchy events on the root. On its first call, fold() records every master
 * except the core one, by base name, and every slave not on the core pair. It then queues one
 * RemoveMaster per non-core master pointer and one AttachSlave per floating slave. unfold()
 * consumes that record: it adds back the missing masters, queries again to learn their new ids,
 * then reattaches or floats each remembered slave still present. Changes encodes the raw change
 * bytes; no reply is ever awaited.
 */
#include "platform_linux/X11DeviceHierarchy.hpp"

#include "platform_linux/XcbReply.hpp"

#include <xcb/xinput.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tevorin::platform::linux_impl {

namespace {

constexpr std::string_view kPointerSuffix = " pointer";
constexpr std::string_view kKeyboardSuffix = " keyboard";
// The return mode of a RemoveMaster change: the removed master's slaves go to the return pointer
// and keyboard given in the same change.
constexpr std::uint8_t kAttachToMaster = 1; // XIAttachToMaster

// XIChangeHierarchy changes in the wire format the request carries: each one a 4-byte header
// (type, length in 4-byte units) and its fields, padded to 4 bytes. Each is sent as a request of
// its own, so one the server refuses (a device gone meanwhile) does not take the others with it.
class Changes {
public:
    void addMaster(const std::string& name) {
        // Capped so the length fits the 16-bit name-length field; a longer name is truncated,
        // since the loop below copies only nameLength bytes.
        const auto nameLength = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xff00));
        // Header 4 bytes, name length 2, two flag bytes, then the padded name. A 5-byte name pads
        // to 8, so the change is 16 bytes and its header length is 4.
        begin(XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER, 8 + padded(nameLength));
        put16(nameLength);
        put8(1); // send core events, as `xinput create-master` does
        put8(1); // enabled
        // Bytes past the name, up to the 4-byte boundary, are zero.
        for (std::size_t i = 0; i < padded(nameLength); ++i)
            put8(i < nameLength ? static_cast<std::uint8_t>(name[i]) : 0);
    }
    void removeMaster(std::uint16_t master, std::uint16_t corePointer, std::uint16_t coreKeyboard) {
        // 12 bytes: header, device id, return mode, one pad byte, then the return pointer and
        // keyboard ids.
        begin(XCB_INPUT_HIERARCHY_CHANGE_TYPE_REMOVE_MASTER, 12);
        put16(master);
        put8(kAttachToMaster);
        put8(0);
        put16(corePointer);
        put16(coreKeyboard);
    }
    void attachSlave(std::uint16_t slave, std::uint16_t master) {
        begin(XCB_INPUT_HIERARCHY_CHANGE_TYPE_ATTACH_SLAVE, 8);
        put16(slave);
        put16(master);
    }
    void detachSlave(std::uint16_t slave) {
        begin(XCB_INPUT_HIERARCHY_CHANGE_TYPE_DETACH_SLAVE, 8);
        put16(slave);
        // Pad bytes keeping the change at 8 bytes.
        put16(0);
    }

    bool empty() const { return changes_.empty(); }
    // Each change is copied into 32-bit words so the pointer handed to xcb is 4-byte aligned. This
    // relies on every change built here being a multiple of 4 bytes. With no changes, only the
    // flush happens.
    void send(xcb_connection_t* connection) const {
        for (const auto& bytes : changes_) {
            std::vector<std::uint32_t> words(bytes.size() / 4);
            std::memcpy(words.data(), bytes.data(), bytes.size());
            xcb_input_xi_change_hierarchy(connection, 1,
                                          reinterpret_cast<const xcb_input_hierarchy_change_t*>(words.data()));
        }
        // Sends the queued requests now, since nothing here waits on a reply that would flush
        // them.
        xcb_flush(connection);
    }

private:
    // Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
    static std::size_t padded(std::size_t size) { return (size + 3) & ~std::size_t{3}; }
    // Opens a new change. `size` is its full byte length, header included, and must be a multiple
    // of 4 for the length field to be exact.
    void begin(std::uint16_t type, std::size_t size) {
        changes_.emplace_back();
        put16(type);
        put16(static_cast<std::uint16_t>(size / 4));
    }
    void put8(std::uint8_t value) { changes_.back().push_back(value); }
    // Host byte order, which is the order an X client declares to the server at connection setup.
    void put16(std::uint16_t value) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        changes_.back().insert(changes_.back().end(), raw, raw + 2);
    }

    // One byte vector per change, in the order they were added.
    std::vector<std::vector<std::uint8_t>> changes_;
};

// The ids of the core master pointer and of the master keyboard paired with it.
struct CorePair {
    std::uint16_t pointer = 0;
    std::uint16_t keyboard = 0;
};

// The first master pointer is the one core requests (and so the core grab) act on.
std::optional<CorePair> corePair(const std::vector<XInputDevice>& devices) {
    // Takes the master pointer with the lowest id; its attachment is its paired keyboard. With no
    // master pointer there is no pair, and fold() does nothing.
    const XInputDevice* first = nullptr;
    for (const auto& device : devices) {
        if (device.kind == XInputDevice::Kind::masterPointer && (!first || device.id < first->id)) first = &device;
    }
    if (!first) return std::nullopt;
    return CorePair{first->id, first->attachment};
}

// "Foo pointer" becomes "Foo". A name that is only the suffix, or has neither suffix, comes back
// unchanged.
std::string baseName(const std::string& masterName) {
    for (auto suffix : {kPointerSuffix, kKeyboardSuffix}) {
        if (masterName.size() > suffix.size() && masterName.ends_with(suffix))
            return masterName.substr(0, masterName.size() - suffix.size());
    }
    return masterName;
}

const XInputDevice* byId(const std::vector<XInputDevice>& devices, std::uint16_t id) {
    const auto it = std::find_if(devices.begin(), devices.end(), [id](const auto& d) { return d.id == id; });
    return it == devices.end() ? nullptr : &*it;
}

// Matches the base name plus the suffix of the wanted kind, so "Foo" with pointer true looks for a
// master named "Foo pointer".
const XInputDevice* masterNamed(const std::vector<XInputDevice>& devices, const std::string& name, bool pointer) {
    const auto wanted = name + std::string(pointer ? kPointerSuffix : kKeyboardSuffix);
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) {
        return d.isMaster() && d.pointerLike == pointer && d.name == wanted;
    });
    return it == devices.end() ? nullptr : &*it;
}

// A master's XTEST slaves come and go with it and may not be moved.
bool isXTestSlaveOf(const XInputDevice& slave, const std::string& masterName) {
    // Matched by name alone.
    return slave.name == masterName + " XTEST pointer" || slave.name == masterName + " XTEST keyboard";
}

} // namespace

X11DeviceHierarchy::X11DeviceHierarchy(xcb_connection_t* connection, std::uint32_t root) : connection_(connection) {
    const auto* extension = xcb_get_extension_data(connection_, &xcb_input_id);
    // On any failure here available_ stays false, and every later call returns at once.
    if (!extension || !extension->present || !announceXInput2(connection_)) return;
    xiOpcode_ = extension->major_opcode;
    // The select request expects the mask words right after each header, so the header (all
    // devices, one word) and its single mask word are laid out together.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    xcb_input_xi_select_events(connection_, root, 1, &mask.head);
    available_ = true;
}

bool X11DeviceHierarchy::isHierarchyEvent(const xcb_generic_event_t& event) const {
    // The top bit of response_type only marks an event sent by another client, so it is masked off
    // before the type is compared.
    if (!available_ || (event.response_type & 0x7f) != XCB_GE_GENERIC) return false;
    const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    return generic.extension == xiOpcode_ && generic.event_type == XCB_INPUT_HIERARCHY;
}

bool X11DeviceHierarchy::addsDevices(const xcb_generic_event_t& event) {
    const auto& hierarchy = reinterpret_cast<const xcb_input_hierarchy_event_t&>(event);
    return (hierarchy.flags & (XCB_INPUT_HIERARCHY_MASK_MASTER_ADDED | XCB_INPUT_HIERARCHY_MASK_SLAVE_ADDED)) != 0;
}

X11DeviceHierarchy::Remembered X11DeviceHierarchy::remember(const std::vector<XInputDevice>& devices,
                                                            std::uint16_t corePointer) {
    // Called only by fold(), which has already found `corePointer` among `devices`.
    Remembered remembered;
    const auto* core = byId(devices, corePointer);
    for (const auto& device : devices) {
        if (device.kind == XInputDevice::Kind::masterPointer && device.id != corePointer)
            remembered.masterNames.push_back(baseName(device.name));
    }
    // Skipped: masters, slaves on the core pointer or the core keyboard, and a master's own XTEST
    // slaves. A slave whose attachment is 0, or names no listed device, is recorded with an empty
    // master name and so comes back floating.
    for (const auto& device : devices) {
        if (device.isMaster()) continue;
        const auto* master = device.attachment != 0 ? byId(devices, device.attachment) : nullptr;
        if (master && core && (master->id == core->id || master->id == core->attachment)) continue;
        RememberedSlave slave{device.id, device.name, device.pointerLike, master ? baseName(master->name) : ""};
        if (!slave.masterName.empty() && isXTestSlaveOf(device, slave.masterName)) continue;
        remembered.slaves.push_back(std::move(slave));
    }
    return remembered;
}

void X11DeviceHierarchy::fold() {
    if (!available_) return;
    const auto devices = queryInputDevices(connection_);
    if (!devices) return;
    const auto core = corePair(*devices);
    if (!core) return;
    // Only the first fold records. Later folds, after hierarchy events, see a hierarchy that is
    // already folded, and recording it would lose the original masters.
    if (!remembered_) remembered_ = remember(*devices, core->pointer);
    Changes changes;
    for (const auto& device : *devices) {
        // Removing a master hands its slaves to the core pair in the same step.
        if (device.kind == XInputDevice::Kind::masterPointer && device.id != core->pointer)
            changes.removeMaster(device.id, core->pointer, core->keyboard);
        if (device.kind == XInputDevice::Kind::floatingSlave)
            changes.attachSlave(device.id, device.pointerLike ? core->pointer : core->keyboard);
    }
    // When nothing needs changing, only a flush is sent.
    changes.send(connection_);
}

void X11DeviceHierarchy::unfold() {
    if (!available_ || !remembered_) return;
    // The record is taken and cleared before any query, so it is forgotten even when the query
    // below fails.
    const auto remembered = std::move(*remembered_);
    remembered_.reset();
    auto devices = queryInputDevices(connection_);
    if (!devices) return;
    Changes masters;
    for (const auto& name : remembered.masterNames) {
        // An existing master with that name is reused rather than added twice.
        if (!masterNamed(*devices, name, true)) masters.addMaster(name);
    }
    if (!masters.empty()) {
        masters.send(connection_);
        // Queried again to learn the ids the new masters received. The server handles this
        // connection's requests in order, so the reply already reflects the additions.
        devices = queryInputDevices(connection_);
        if (!devices) return;
    }
    // Slaves are found by id and name: an id of a device unplugged meanwhile may belong to another.
    Changes slaves;
    for (const auto& slave : remembered.slaves) {
        const auto* device = byId(*devices, slave.id);
        // Skipped when the device is gone, is now a master, or carries another name.
        if (!device || device->isMaster() || device->name != slave.name) continue;
        if (slave.masterName.empty()) {
            // A slave recorded as floating is detached, unless it is floating already.
            if (device->kind != XInputDevice::Kind::floatingSlave) slaves.detachSlave(slave.id);
        } else if (const auto* master = masterNamed(*devices, slave.masterName, slave.pointer)) {
            // When no master of the matching kind exists, for example because adding it failed,
            // the slave stays where fold() put it.
            slaves.attachSlave(slave.id, master->id);
        }
    }
    slaves.send(connection_);
}

} // namespace tevorin::platform::linux_impl
