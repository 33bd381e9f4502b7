#pragma once
// The application object: owns the runtime, the preferences and the node's identity for the
// life of the process, and runs the main loop until SIGINT or SIGTERM.
// Thread-safety: constructed and run on the main thread.

#include <iosfwd>
#include <string>
#include <vector>

namespace tevorin::app {

class StudentApp {
public:
    explicit StudentApp(std::vector<std::string> arguments);
    // Returns the process exit code.
    int run(std::ostream& out, std::ostream& err);

    static std::string helpText();

private:
    std::vector<std::string> arguments_;
};

} // namespace tevorin::app
