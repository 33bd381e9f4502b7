/*
 * Runs one io_context on a fixed pool of threads. A work guard keeps them from running out of work
 * until stop() drops it. Zero threads becomes one.
 */
#include "platform/AsioRuntime.hpp"

namespace tevorin::platform {

AsioRuntime::AsioRuntime(unsigned threads) : guard_(boost::asio::make_work_guard(context_)) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { context_.run(); });
}

AsioRuntime::~AsioRuntime() {
    stop();
}

std::shared_ptr<StrandExecutor> AsioRuntime::makeStrand(const std::string&) {
    return std::make_shared<StrandExecutor>(boost::asio::make_strand(context_.get_executor()));
}

// Stopping the context makes every run() return, so the joins finish. A later stop() finds no
// threads to join.
void AsioRuntime::stop() {
    guard_.reset();
    context_.stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

} // namespace tevorin::platform
