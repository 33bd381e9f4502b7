/*
 * Wraps two XInput 2 requests. announceXInput2() sends QueryVersion 2.2 and succeeds when the
 * server reports major version 2 or higher. queryInputDevices() turns one XIQueryDevice reply
 * covering every device into XInputDevice values. Each value holds its kind, attachment, name,
 * whether it has keys, and which kind of master it fits.
 */
#include "platform_linux/X11InputDevices.hpp"

#include "platform_linux/XcbReply.hpp"

#include <xcb/xinput.h>

namespace tevorin::platform::linux_impl {

namespace {

// Any type not listed counts as a floating slave.
XInputDevice::Kind kindOf(std::uint16_t type) {
    switch (type) {
    case XCB_INPUT_DEVICE_TYPE_MASTER_POINTER:
        return XInputDevice::Kind::masterPointer;
    case XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD:
        return XInputDevice::Kind::masterKeyboard;
    case XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER:
        return XInputDevice::Kind::slavePointer;
    case XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD:
        return XInputDevice::Kind::slaveKeyboard;
    default:
        return XInputDevice::Kind::floatingSlave;
    }
}

} // namespace

bool announceXInput2(xcb_connection_t* connection) {
    auto version =
        xcbOwn(xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr));
    // A missing reply, from an error or a broken connection, counts as no XInput 2.
    return version && version->major_version >= 2;
}

std::optional<std::vector<XInputDevice>> queryInputDevices(xcb_connection_t* connection) {
    auto reply = xcbOwn(xcb_input_xi_query_device_reply(
        connection, xcb_input_xi_query_device(connection, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!reply) return std::nullopt;
    std::vector<XInputDevice> devices;
    for (auto info = xcb_input_xi_query_device_infos_iterator(reply.get()); info.rem > 0;
         xcb_input_xi_device_info_next(&info)) {
        XInputDevice device;
        device.id = info.data->deviceid;
        device.kind = kindOf(info.data->type);
        // Forced to 0 for floating slaves, so callers can test the attachment against 0.
        device.attachment = device.kind == XInputDevice::Kind::floatingSlave ? 0 : info.data->attachment;
        device.name.assign(xcb_input_xi_device_info_name(info.data), xcb_input_xi_device_info_name_length(info.data));
        bool buttons = false, axes = false;
        // Scans every class of the device to see whether it has keys, buttons and axes.
        for (auto cls = xcb_input_xi_device_info_classes_iterator(info.data); cls.rem > 0;
             xcb_input_device_class_next(&cls)) {
            device.hasKeys = device.hasKeys || cls.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_KEY;
            buttons = buttons || cls.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_BUTTON;
            axes = axes || cls.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR;
        }
        switch (device.kind) {
        case XInputDevice::Kind::masterPointer:
        case XInputDevice::Kind::slavePointer:
            device.pointerLike = true;
            break;
        case XInputDevice::Kind::masterKeyboard:
        case XInputDevice::Kind::slaveKeyboard:
            device.pointerLike = false;
            break;
        case XInputDevice::Kind::floatingSlave:
            // The server's own rule for which kind of master a slave may hang on.
            device.pointerLike = axes && (buttons || !device.hasKeys);
            break;
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

} // namespace tevorin::platform::linux_impl
