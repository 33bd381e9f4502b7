#pragma once
// The command-line teacher station: everything a teacher sends to a student, signed with the
// classroom PIN when one is given, over plain or TLS-PSK WebSocket links.
// Thread-safety: run() on the process's main thread; links run on the station's own runtime.
#include <iosfwd>
#include <string>
#include <vector>

namespace tevorin::teacher {

class TeacherStation {
public:
    explicit TeacherStation(std::vector<std::string> arguments);
    // Returns the process exit status: 0 success, 1 timeout or missing answer, 2 usage, 3 link failure.
    int run(std::ostream& out, std::ostream& err);

    static std::string helpText();

private:
    std::vector<std::string> arguments_;
};

} // namespace tevorin::teacher
