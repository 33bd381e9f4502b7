// Types through a second master keyboard, as a second person at a second keyboard would: the keys
// go through that master's own XTEST keyboard to the window its focus is set to.
//   x11_master_typist MASTER WINDOW LETTERS
// MASTER is the name given to `xinput create-master` (its devices are "MASTER pointer" and
// "MASTER keyboard"); WINDOW is a window id (decimal or 0x...); LETTERS are pressed one by one.
// The display is $DISPLAY. Exits 0 when typed, 3 when there is no such master, 1 on other failures.
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

template <class T> std::unique_ptr<T, decltype(&std::free)> own(T* reply) {
    return {reply, &std::free};
}

struct Master {
    xcb_input_device_id_t pointer = 0;
    xcb_input_device_id_t keyboard = 0;
};

Master findMaster(xcb_connection_t* c, const std::string& name) {
    Master master;
    auto reply =
        own(xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER), nullptr));
    if (!reply) return master;
    const std::string wanted = name + " pointer";
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
        const std::string deviceName(xcb_input_xi_device_info_name(it.data),
                                     xcb_input_xi_device_info_name_length(it.data));
        if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER && deviceName == wanted) {
            master.pointer = it.data->deviceid;
            master.keyboard = it.data->attachment;
        }
    }
    return master;
}

xcb_keycode_t keycodeOf(xcb_connection_t* c, char letter) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto mapping = own(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (!mapping) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    for (int key = 0; key < count; ++key) {
        if (syms[key * mapping->keysyms_per_keycode] == static_cast<xcb_keysym_t>(letter))
            return static_cast<xcb_keycode_t>(setup->min_keycode + key);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MASTER WINDOW LETTERS\n", argv[0]);
        return 1;
    }
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                                  &xcb_disconnect);
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c) != 0) return 1;
    auto version = own(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version) return 1;
    const Master master = findMaster(c, argv[1]);
    if (master.pointer == 0) {
        std::printf("no master named %s\n", argv[1]);
        return 3;
    }
    const auto window = static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0));
    // XTEST types through the XTEST keyboard of the master paired with this client's pointer.
    // A master removed meanwhile fails these with a device error.
    const bool gone =
        own(xcb_request_check(c, xcb_input_xi_set_client_pointer_checked(c, XCB_NONE, master.pointer))) != nullptr ||
        own(xcb_request_check(c, xcb_input_xi_set_focus_checked(c, window, XCB_CURRENT_TIME, master.keyboard))) !=
            nullptr;
    if (gone) {
        std::printf("master %s is gone\n", argv[1]);
        return 3;
    }
    for (const char* letter = argv[3]; *letter != '\0'; ++letter) {
        const xcb_keycode_t key = keycodeOf(c, *letter);
        if (key == 0) return 1;
        xcb_test_fake_input(c, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    auto done = own(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const bool ok = done != nullptr && xcb_connection_has_error(c) == 0;
    std::printf(ok ? "typed\n" : "failed\n");
    return ok ? 0 : 1;
}
