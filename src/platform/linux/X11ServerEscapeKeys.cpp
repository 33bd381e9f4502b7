/*
 * Switches off the X server's escape keys by rewriting the XKB option list with setxkbmap, run
 * through the ProcessRunner with a timeout. disable() records the user's list in a state file, or
 * in memory when the file cannot be written, and then applies the locked list. restore() applies
 * the recorded list and then deletes the record. A record is none, valid or unusable. An unusable
 * one falls back to the server's current list without srvrkeys:none. The helpers trim, split and
 * join comma-separated lists.
 */
#include "platform/linux/X11ServerEscapeKeys.hpp"

#include "diag/DiagLog.hpp"
#include "platform/XdgPaths.hpp"
#include "util/FileIO.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <vector>

namespace tevorin::platform::linux_impl {

namespace {

constexpr std::string_view kZapKeyOptionGroup = "terminate:";

std::string_view trimmed(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    // "  a,b \n" becomes "a,b"; an all-blank text becomes empty.
    return text.substr(start, end - start + 1);
}

// Blank items are dropped: " a,,b ," gives {"a","b"}.
std::vector<std::string_view> splitOptions(std::string_view list) {
    std::vector<std::string_view> options;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto option = trimmed(list.substr(0, comma));
        if (!option.empty()) options.push_back(option);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return options;
}

std::string joinOptions(const std::vector<std::string_view>& options) {
    std::string list;
    for (auto option : options) {
        if (!list.empty()) list += ',';
        list += option;
    }
    return list;
}

std::string withoutNoServerKeys(std::string_view list) {
    auto options = splitOptions(list);
    // Removes every copy of srvrkeys:none and keeps the others in order.
    std::erase(options, X11ServerEscapeKeys::kNoServerKeysOption);
    return joinOptions(options);
}

// What setxkbmap prints and accepts: option names, no blanks or control characters, and no leading
// '-' (setxkbmap would read the list as a flag).
bool isOptionList(std::string_view list) {
    if (!list.empty() && list.front() == '-') return false;
    // "grp:alt_shift_toggle,ctrl:nocaps" passes. Any blank or control byte fails it. An empty list
    // passes and means no options.
    return std::all_of(list.begin(), list.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The whole file when it holds at most `limit` bytes.
bool readAtMost(int fd, std::size_t limit, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Checked before appending: exactly `limit` bytes are accepted, and one more fails the
        // whole read.
        if (text.size() + static_cast<std::size_t>(n) > limit) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

X11ServerEscapeKeys::X11ServerEscapeKeys(std::shared_ptr<ProcessRunner> processes, std::string display,
                                         std::string stateFile, std::chrono::milliseconds commandTimeout)
    : processes_(std::move(processes)), display_(std::move(display)), stateFile_(std::move(stateFile)),
      commandTimeout_(commandTimeout) {
    if (display_.empty()) {
        // Without $DISPLAY, display_ stays empty: disable() then fails, and restore() succeeds
        // only when nothing is recorded.
        if (const char* fromEnvironment = std::getenv("DISPLAY")) display_ = fromEnvironment;
    }
    if (stateFile_.empty()) stateFile_ = defaultStateFile();
}

std::string X11ServerEscapeKeys::defaultStateFile() {
    return stateHome() + "/tevorin/xkb-options";
}

std::string X11ServerEscapeKeys::parseQueriedOptions(std::string_view queryOutput) {
    constexpr std::string_view kLabel = "options:";
    while (!queryOutput.empty()) {
        const auto newline = queryOutput.find('\n');
        const auto line = queryOutput.substr(0, newline);
        // Only the first line that starts with the label counts: "options:
        // ctrl:nocaps,compose:ralt" gives "ctrl:nocaps,compose:ralt".
        if (line.substr(0, kLabel.size()) == kLabel) return joinOptions(splitOptions(line.substr(kLabel.size())));
        if (newline == std::string_view::npos) break;
        queryOutput.remove_prefix(newline + 1);
    }
    return {};
}

std::string X11ServerEscapeKeys::lockedOptions(std::string_view previous) {
    auto options = splitOptions(previous);
    std::erase_if(options, [](std::string_view option) {
        // "terminate:ctrl_alt_bksp,ctrl:nocaps,srvrkeys:none" becomes "ctrl:nocaps" before
        // srvrkeys:none is appended again.
        return option == kNoServerKeysOption || option.substr(0, kZapKeyOptionGroup.size()) == kZapKeyOptionGroup;
    });
    options.push_back(kNoServerKeysOption);
    return joinOptions(options);
}

bool X11ServerEscapeKeys::disable() {
    if (display_.empty()) return false;
    std::string previous;
    const auto saved = loadSaved(previous);
    // A saved list means the keys are already off (a second call, or a crash before restore): that
    // list stays the user's, and what the server has now is not saved over it.
    if (saved != Saved::valid) {
        auto current = queryOptions();
        if (!current) return false;
        // Our option on the server without a record of ours is a leftover of a lock whose record
        // is gone (broken, or removed with its folder): saving it as the user's would leave the
        // keys off for good.
        previous = withoutNoServerKeys(*current);
        // The result is ignored on purpose: a failed write leaves the list in unsavedOptions_,
        // which loadSaved returns as valid, so the lock goes ahead.
        save(previous);
    }
    return applyOptions(lockedOptions(previous));
}

bool X11ServerEscapeKeys::restore() {
    std::string options;
    const auto saved = loadSaved(options);
    // Nothing is recorded, so there is nothing to undo; this holds even without a display.
    if (saved == Saved::none) return true;
    if (display_.empty()) return false;
    if (saved == Saved::unusable) {
        auto current = queryOptions();
        if (!current) return false;
        // terminate: options removed during the lock are not in the server's list, so they stay
        // off after this restore.
        options = withoutNoServerKeys(*current);
    }
    if (!applyOptions(options)) return false;
    // The record is dropped only after the list was applied, so a failed restore can be retried.
    forgetSaved();
    return true;
}

X11ServerEscapeKeys::Saved X11ServerEscapeKeys::loadSaved(std::string& options) const {
    // The in-memory copy wins: it exists only when the file could not be written.
    if (unsavedOptions_) {
        options = *unsavedOptions_;
        return Saved::valid;
    }
    util::UniqueFd fd(::open(stateFile_.c_str(), O_RDONLY | O_CLOEXEC));
    // Only a missing file means none. Other open errors, oversized files and text that is not an
    // option list are all unusable.
    if (fd.get() < 0 && errno == ENOENT) return Saved::none;
    std::string text;
    if (fd.get() >= 0 && readAtMost(fd.get(), kMaxSavedBytes, text) && isOptionList(trimmed(text))) {
        // Stored trimmed, which drops the newline that save() appends.
        options = std::string(trimmed(text));
        return Saved::valid;
    }
    diag::DiagLog::log("鍵盤選項紀錄無法使用：" + stateFile_);
    return Saved::unusable;
}

bool X11ServerEscapeKeys::save(const std::string& options) {
    const std::string text = options + "\n";
    // The folder is created with mode 0700 and the file written with 0600.
    if (!makeDirectories(util::parentFolder(stateFile_), 0700) ||
        !util::replaceFileAtomically(stateFile_, text.data(), text.size(), 0600)) {
        diag::DiagLog::log("無法保存鍵盤選項：" + stateFile_ + "：" + util::errnoText(errno));
        unsavedOptions_ = options;
        return false;
    }
    // After a successful write the file alone holds the record.
    unsavedOptions_.reset();
    return true;
}

void X11ServerEscapeKeys::forgetSaved() {
    unsavedOptions_.reset();
    ::unlink(stateFile_.c_str());
}

std::optional<std::string> X11ServerEscapeKeys::queryOptions() {
    // The arguments go as an argv list, so display_ is never parsed by a shell.
    const auto result = processes_->run({"setxkbmap", "-display", display_, "-query"}, commandTimeout_);
    if (!result.succeeded()) {
        diag::DiagLog::log("讀取鍵盤選項失敗：" + result.failureDescription());
        return std::nullopt;
    }
    // Output without an options line gives an empty list, which is the same as no options.
    return parseQueriedOptions(result.standardOutput);
}

bool X11ServerEscapeKeys::applyOptions(const std::string& options) {
    // "-option ''" clears the list; rules, model, layout and variant stay what the server has.
    std::vector<std::string> argv{"setxkbmap", "-display", display_, "-option", ""};
    if (!options.empty()) {
        argv.push_back("-option");
        argv.push_back(options);
    }
    const auto result = processes_->run(argv, commandTimeout_);
    if (!result.succeeded()) {
        diag::DiagLog::log("設定鍵盤選項失敗：" + result.failureDescription());
        return false;
    }
    return true;
}

} // namespace tevorin::platform::linux_impl
