// Holds the input the way another program does, so the lock's tests can try to take it.
//   x11_grab_holder menu SECONDS   maps an override-redirect window and grabs the pointer and the
//                                  keyboard on it, as an open menu does
//   x11_grab_holder root SECONDS   grabs the pointer on the root window, with no window of its own
// The display is $DISPLAY (its screen too). Prints "grabbed WINDOW" (0 for the root) once held and
// "released" when it lets go after SECONDS; exits 1 when it could not grab within five seconds.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

template <class T> std::unique_ptr<T, decltype(&std::free)> own(T* reply) {
    return {reply, &std::free};
}

bool grabPointer(xcb_connection_t* c, xcb_window_t window) {
    constexpr std::uint16_t kEvents = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
    auto reply = own(xcb_grab_pointer_reply(c,
                                            xcb_grab_pointer(c, 1, window, kEvents, XCB_GRAB_MODE_ASYNC,
                                                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                            nullptr));
    return reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
}

bool grabKeyboard(xcb_connection_t* c, xcb_window_t window) {
    auto reply = own(xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 1, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
    return reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s menu|root SECONDS\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto hold = std::chrono::seconds(std::atoi(argv[2]));
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, &screenNumber),
                                                                                  &xcb_disconnect);
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c) != 0) return 1;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;

    xcb_window_t window = XCB_NONE;
    if (mode == "menu") {
        window = xcb_generate_id(c);
        const std::uint32_t values[] = {screen->white_pixel, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 20, 20, 160, 240, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
    }
    const xcb_window_t grabWindow = window != XCB_NONE ? window : screen->root;
    // A window can be grabbed once it is viewable; a menu also waits for its mapping like this.
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    bool held = false;
    while (!held && Clock::now() < giveUp) {
        held = grabPointer(c, grabWindow) && (mode != "menu" || grabKeyboard(c, grabWindow));
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!held) return 1;
    std::printf("grabbed %u\n", window);
    std::fflush(stdout);

    // Events are read (and dropped) so the server never waits on this client.
    const auto until = Clock::now() + hold;
    while (Clock::now() < until) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c))
            std::free(event);
        if (xcb_connection_has_error(c) != 0) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("released\n");
    std::fflush(stdout);
    return 0;
}
