#include "TeacherOptions.hpp"

#include <charconv>
#include <cmath>

namespace tevorin::teacher {

namespace {

bool parseDouble(const std::string& text, double& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && std::isfinite(out) && out > 0;
}

bool parseCount(const std::string& text, int& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && out > 0;
}

} // namespace

std::optional<TeacherOptions> TeacherOptions::parse(const std::vector<std::string>& arguments, std::string& error) {
    TeacherOptions options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) {
                error = std::string(name) + " needs a value";
                return std::nullopt;
            }
            return arguments[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--classroom-pin") {
            auto v = value("--classroom-pin");
            if (!v) return std::nullopt;
            options.classroomPIN = *v;
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--no-tls") {
            options.tls = false;
        } else if (arg == "--all") {
            options.all = true;
        } else if (arg == "--timeout" || arg == "--duration") {
            auto v = value(arg.c_str());
            double seconds = 0;
            if (!v || !parseDouble(*v, seconds)) {
                if (error.empty()) error = arg + " needs a positive number of seconds";
                return std::nullopt;
            }
            (arg == "--timeout" ? options.timeoutSeconds : options.discoverSeconds) = seconds;
            if (arg == "--timeout") options.timeoutGiven = true;
        } else if (arg == "--name") {
            auto v = value("--name");
            if (!v) return std::nullopt;
            options.senderName = *v;
        } else if (arg == "--id") {
            auto v = value("--id");
            if (!v) return std::nullopt;
            options.senderID = *v;
        } else if (arg == "--connections" || arg == "--pings") {
            auto v = value(arg.c_str());
            int count = 0;
            if (!v || !parseCount(*v, count)) {
                if (error.empty()) error = arg + " needs a positive whole number";
                return std::nullopt;
            }
            (arg == "--connections" ? options.connections : options.pings) = count;
        } else if (options.command.empty()) {
            if (arg.starts_with("--")) {
                error = "unknown option " + arg;
                return std::nullopt;
            }
            options.command = arg;
        } else {
            options.operands.push_back(arg);
        }
    }
    return options;
}

std::vector<std::string> TeacherOptions::authArguments() const {
    std::vector<std::string> args{"tevorin-teacher"};
    if (classroomPIN) {
        args.push_back("--classroom-pin");
        args.push_back(*classroomPIN);
    }
    if (tls) args.push_back(*tls ? "--enable-tls" : "--disable-tls");
    return args;
}

} // namespace tevorin::teacher
