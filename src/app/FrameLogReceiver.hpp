#pragma once
// The picture's multicast receiver, noting every tier-tagged frame it hands on as one line
// "SEQUENCE KEYFRAME(0|1) TIMESTAMP_US ARRIVAL_US" (arrival on the uptime clock the teacher stamps
// frames with),
// so a measurement can tell which frames a student got, whole, and how late. The file is written
// on a strand of its own: the receive thread never waits on the disk.
// Thread-safety: as the receiver it wraps; lines are queued from the receive thread.
#include "multicast/MulticastReceiver.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"

#include <fstream>
#include <memory>
#include <string>

namespace tevorin::app {

class FrameLogReceiver final : public multicast::MulticastReceiver {
public:
    FrameLogReceiver(std::shared_ptr<multicast::MulticastReceiver> inner, std::string path,
                     const platform::Clock& clock, platform::ExecutorPtr writer);

    void startReceiver(std::uint16_t port, std::function<void(std::vector<std::uint8_t>)> onData) override;
    void setAllowedSource(std::optional<std::string> address) override { inner_->setAllowedSource(std::move(address)); }
    void setRepairHandler(OnRepair onRepair) override { inner_->setRepairHandler(std::move(onRepair)); }
    void setMessageKey(std::optional<MessageKey> key) override { inner_->setMessageKey(key); }
    void stop() override { inner_->stop(); }
    bool isRunning() const override { return inner_->isRunning(); }

private:
    struct File {
        std::ofstream out; // the writer's
    };

    std::shared_ptr<multicast::MulticastReceiver> inner_;
    const platform::Clock& clock_;
    platform::ExecutorPtr writer_;
    std::shared_ptr<File> file_;
};

} // namespace tevorin::app
