#pragma once
// The operator-facing log the window shows: at most 200 lines, oldest dropped first, no time stamps.
// Thread-safety: main thread only; the observer is called on the main thread after each append.
#include "util/Signal.hpp"

#include <deque>
#include <functional>
#include <string>

namespace tevorin::core {

class InAppLog {
public:
    static constexpr std::size_t kMaxLines = 200;

    void append(std::string text) {
        lines_.push_back(text);
        while (lines_.size() > kMaxLines)
            lines_.pop_front();
        onAppend.emit(text);
    }
    void clear() { lines_.clear(); }
    const std::deque<std::string>& lines() const { return lines_; }

    util::Signal<const std::string&> onAppend;

private:
    std::deque<std::string> lines_;
};

} // namespace tevorin::core
