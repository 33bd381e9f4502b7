#pragma once
// The operator-facing log the window shows: at most 200 lines, oldest dropped first, no time stamps.
// Lines often carry network text, so each is stored and announced as one bounded line with its
// control characters escaped (the window and the headless standard output show the same text).
// Thread-safety: main thread only; the observer is called on the main thread after each append.
#include "util/Signal.hpp"
#include "util/Text.hpp"

#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace tevorin::core {

class InAppLog {
public:
    static constexpr std::size_t kMaxLines = 200;
    static constexpr std::size_t kMaxLineBytes = text::kMaxLogLineBytes;

    void append(std::string_view text) {
        std::string line = text::escapeForLogLine(text, kMaxLineBytes - text::kCutMark.size());
        lines_.push_back(line);
        while (lines_.size() > kMaxLines)
            lines_.pop_front();
        onAppend.emit(line);
    }
    void clear() { lines_.clear(); }
    const std::deque<std::string>& lines() const { return lines_; }

    util::Signal<const std::string&> onAppend;

private:
    std::deque<std::string> lines_;
};

} // namespace tevorin::core
