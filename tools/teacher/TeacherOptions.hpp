#pragma once
// Options of tevorin-teacher: global ones anywhere on the line, then a command and its operands.
// A plain value.
#include <optional>
#include <string>
#include <vector>

namespace tevorin::teacher {

struct TeacherOptions {
    std::optional<std::string> classroomPIN;
    std::optional<bool> tls; // none: on whenever a PIN is given, as students do
    double timeoutSeconds = 3.0;
    bool timeoutGiven = false;
    std::string senderName = "Teacher";
    std::optional<std::string> senderID;
    bool all = false;
    double discoverSeconds = 3.0;
    int connections = 64;
    int pings = 1000;
    bool help = false;
    std::string command;                // discover | send | load
    std::vector<std::string> operands;  // what follows the command

    // None with `error` filled on bad input.
    static std::optional<TeacherOptions> parse(const std::vector<std::string>& arguments, std::string& error);
    // The argument vector ClassroomAuth reads ("--classroom-pin", "--enable-tls"/"--disable-tls").
    std::vector<std::string> authArguments() const;
};

} // namespace tevorin::teacher
