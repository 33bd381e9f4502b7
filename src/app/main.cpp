/*
 * Passes every argument, the executable path included, to the app and returns its exit code.
 */
#include "app/StudentApp.hpp"

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    tevorin::app::StudentApp app(std::move(arguments));
    return app.run(std::cout, std::cerr);
}
