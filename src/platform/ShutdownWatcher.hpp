#pragma once
// Tells the program that the machine is about to power off or restart, so the quit password never
// holds that up. The owner gives the callback (and the executor it runs on) to the factory.
// Thread-safety: start() blocks for the system's answers; call it once, on a worker.
namespace tevorin::platform {

class ShutdownWatcher {
public:
    virtual ~ShutdownWatcher() = default;
    // False (and nothing watched) when the system cannot be asked.
    virtual bool start() = 0;
};

} // namespace tevorin::platform
