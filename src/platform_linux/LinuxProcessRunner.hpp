#pragma once
// Child processes through posix_spawn (waited for) and a double fork (detached, own session, so
// no zombie is left behind). Never a shell. Thread-safety: all members are safe from any thread.
#include "platform/ProcessRunner.hpp"

namespace tevorin::platform::linux_impl {

class LinuxProcessRunner final : public ProcessRunner {
public:
    // Each captured stream keeps at most this much; the rest is read and dropped.
    static constexpr std::size_t kMaxCapturedBytes = 64 * 1024;

    ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override;
    std::optional<std::string> spawnDetached(const std::vector<std::string>& argv,
                                             const std::string& workingDirectory) override;
    std::optional<std::string> findExecutable(const std::string& name) const override;
};

} // namespace tevorin::platform::linux_impl
