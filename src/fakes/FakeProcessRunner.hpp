#pragma once
// Records what would have been run or started and answers from a script.
// Thread-safety: test thread only.
#include "platform/ProcessRunner.hpp"

#include <map>
#include <set>

namespace tevorin::platform::fake {

class FakeProcessRunner final : public ProcessRunner {
public:
    struct Spawn {
        std::vector<std::string> argv;
        std::string workingDirectory;
    };

    ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
        runs.push_back(argv);
        auto it = runResults.find(argv);
        if (it != runResults.end()) return it->second;
        ProcessResult notFound;
        notFound.status = ProcessResult::Status::notFound;
        return notFound;
    }
    std::optional<std::string> spawnDetached(const std::vector<std::string>& argv,
                                             const std::string& workingDirectory) override {
        spawns.push_back({argv, workingDirectory});
        return spawnError;
    }
    std::optional<std::string> findExecutable(const std::string& name) const override {
        if (installed.count(name) != 0) return name.find('/') == std::string::npos ? "/usr/bin/" + name : name;
        return std::nullopt;
    }

    std::map<std::vector<std::string>, ProcessResult> runResults; // unscripted: not found
    std::optional<std::string> spawnError;                        // answer of every spawnDetached
    std::set<std::string> installed;                              // what findExecutable finds
    std::vector<std::vector<std::string>> runs;
    std::vector<Spawn> spawns;
};

} // namespace tevorin::platform::fake
