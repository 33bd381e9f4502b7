#pragma once
// The X tools of Debian's packages, run against one display: the device list as `xinput` prints
// it, keymaps as `xkbcomp` dumps them, and the rest of a test's commands.
#include "support/ChildProcess.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace tevorin::test_support {

class X11Tools {
public:
    explicit X11Tools(std::string display) : display_(std::move(display)) {}

    // Exit status and standard output of a program run with DISPLAY set.
    std::pair<int, std::string> run(const std::vector<std::string>& argv) const {
        return ChildProcess::run(argv, {"DISPLAY=" + display_}, std::chrono::seconds(20));
    }
    bool succeeds(const std::vector<std::string>& argv) const { return run(argv).first == 0; }
    bool xinput(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{"/usr/bin/xinput"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return succeeds(argv);
    }

    struct Device {
        int id = 0;
        std::string name;
        std::string role; // "master pointer", "slave keyboard", "floating slave", ...
        int attachment = 0;
    };
    // `xinput list --short`, one entry per device.
    std::vector<Device> devices() const {
        std::vector<Device> devices;
        const auto [status, output] = run({"/usr/bin/xinput", "list", "--short"});
        std::size_t start = 0;
        while (status == 0 && start < output.size()) {
            auto end = output.find('\n', start);
            if (end == std::string::npos) end = output.size();
            const auto line = output.substr(start, end - start);
            start = end + 1;
            // "<tree marks> NAME <spaces>\tid=N\t[ROLE (M)]" or "[floating slave]"
            const auto idAt = line.find("\tid=");
            const auto roleAt = line.find("\t[", idAt);
            if (idAt == std::string::npos || roleAt == std::string::npos) continue;
            Device device;
            auto name = line.substr(0, idAt);
            // The tree marks before the name are drawing characters: the name starts at the first
            // ASCII letter or digit.
            const auto first = std::find_if(name.begin(), name.end(), [](char c) { return std::isalnum(c) != 0; });
            name.erase(name.begin(), first);
            name.erase(name.find_last_not_of(' ') + 1);
            device.name = name;
            device.id = std::stoi(line.substr(idAt + 4, roleAt - idAt - 4));
            auto role = line.substr(roleAt + 2, line.find(']', roleAt) - roleAt - 2);
            if (const auto open = role.find(" ("); open != std::string::npos) {
                device.attachment = std::stoi(role.substr(open + 2));
                role.erase(open);
            }
            role.erase(role.find_last_not_of(' ') + 1);
            // "master pointer  " and "slave  keyboard" are padded inside.
            std::string compact;
            for (char c : role) {
                if (c != ' ' || (compact.empty() || compact.back() != ' ')) compact += c;
            }
            device.role = compact;
            devices.push_back(device);
        }
        return devices;
    }
    // The hierarchy by names only (ids change when masters are made again): one sorted line per
    // device, "NAME (ROLE) on MASTER".
    std::vector<std::string> hierarchy() const {
        const auto all = devices();
        std::map<int, std::string> names;
        for (const auto& device : all)
            names[device.id] = device.name;
        std::vector<std::string> lines;
        for (const auto& device : all) {
            auto line = device.name + " (" + device.role + ")";
            if (device.role.rfind("slave", 0) == 0) line += " on " + names[device.attachment];
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // Ids of every device with a keymap: "keyboard" roles.
    std::vector<int> keyboardIds() const {
        std::vector<int> ids;
        for (const auto& device : devices()) {
            if (device.role.find("keyboard") != std::string::npos) ids.push_back(device.id);
        }
        return ids;
    }
    // The keymap in force, as xkbcomp prints it; `device` 0 is the core keyboard. `allActions`
    // also prints each key's actions (otherwise only those not derived from interpretations).
    std::string keymap(int device, bool allActions) const {
        std::vector<std::string> argv{"/usr/bin/xkbcomp", "-xkb"};
        if (allActions) argv.push_back("-a");
        if (device != 0) argv.insert(argv.end(), {"-i", std::to_string(device)});
        argv.insert(argv.end(), {display_, "-"});
        return run(argv).second;
    }

private:
    std::string display_;
};

} // namespace tevorin::test_support
