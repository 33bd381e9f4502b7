#pragma once
// The user's download folder as a place for files from the network: a name taken from a download
// address can neither leave the folder nor hide in it, and no file already there is ever replaced.
// Thread-safety: immutable; the calls that touch the disk block, so run them on a worker.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tevorin::core {

class DownloadFolder {
public:
    // Longer names fall back: a file name the desktop shows in one line.
    static constexpr std::size_t kMaxFileNameBytes = 128;
    // "name (1).ext" up to this; past it the folder counts as full of that name.
    static constexpr int kMaxNumberedNames = 99;

    explicit DownloadFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& path() const { return folder_; }

    // The last path piece of `url` (percent escapes decoded) when it is a plain visible file name;
    // otherwise `fallback`.
    static std::string safeFileName(std::string_view url, std::string_view fallback);

    // Creates the folder and its missing parents; the error when it cannot be had.
    std::optional<std::string> ensureExists() const;
    // A hidden, unguessable name inside the folder for a transfer still running.
    std::filesystem::path partialFile() const;
    // Moves `partial` to `name` in the folder, or to the first free "stem (n).ext"; the final path,
    // or the error (with `partial` left for the caller to remove).
    std::variant<std::filesystem::path, std::string> keep(const std::filesystem::path& partial,
                                                          const std::string& name) const;

private:
    std::filesystem::path folder_;
};

} // namespace tevorin::core
