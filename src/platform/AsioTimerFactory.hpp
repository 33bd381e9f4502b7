#pragma once
// Timers on the shared io_context's steady clock. Thread-safe.
#include "platform/Timer.hpp"

#include <boost/asio/io_context.hpp>

namespace tevorin::platform {

class AsioTimerFactory final : public TimerFactory {
public:
    explicit AsioTimerFactory(boost::asio::io_context& context) : context_(context) {}
    std::unique_ptr<Timer> makeTimer(ExecutorPtr executor) override;

private:
    boost::asio::io_context& context_;
};

} // namespace tevorin::platform
