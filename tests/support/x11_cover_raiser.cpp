// Covers the screen the way a hostile client would try to cover the lock: maps a full-screen
// override-redirect window in a solid colour and raises it every 10 ms.
//   x11_cover_raiser SECONDS     on $DISPLAY (its screen too); prints "mapped WINDOW" once shown
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: x11_cover_raiser SECONDS\n");
        return 2;
    }
    const auto seconds = std::chrono::duration<double>(std::atof(argv[1]));
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c) != 0) return 1;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;
    const xcb_window_t window = xcb_generate_id(c);
    // Pure green: nothing of the lock view has it.
    const std::uint32_t values[] = {0x00ff00, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    xcb_flush(c);
    std::printf("mapped %u\n", window);
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + seconds;
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    while (std::chrono::steady_clock::now() < end) {
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_clear_area(c, 0, window, 0, 0, 0, 0);
        xcb_flush(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_disconnect(c);
    return 0;
}
