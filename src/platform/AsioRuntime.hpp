#pragma once
// The shared io_context and the small thread pool that runs every serial queue (strand).
// Thread-safety: all members are safe from any thread; stop() joins, so never call it from a pool thread.
#include "platform/Executor.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tevorin::platform {

// Runs tasks on an Asio executor: a strand (serial queue) or a single-threaded io_context.
template <typename AsioExecutor> class AsioExecutorAdapter final : public Executor {
public:
    explicit AsioExecutorAdapter(AsioExecutor executor) : executor_(std::move(executor)) {}
    void post(Task task) override { boost::asio::post(executor_, std::move(task)); }
    const AsioExecutor& asioExecutor() const { return executor_; }

private:
    AsioExecutor executor_;
};

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using StrandExecutor = AsioExecutorAdapter<Strand>;

class AsioRuntime {
public:
    explicit AsioRuntime(unsigned threads);
    ~AsioRuntime();
    AsioRuntime(const AsioRuntime&) = delete;
    AsioRuntime& operator=(const AsioRuntime&) = delete;

    boost::asio::io_context& context() { return context_; }
    // A new serial queue; the label is kept for diagnostics ("tevorin.peer.io").
    std::shared_ptr<StrandExecutor> makeStrand(const std::string& label);
    void stop();

private:
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

} // namespace tevorin::platform
