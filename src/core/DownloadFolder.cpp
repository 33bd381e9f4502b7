/*
 * Turns download addresses into file names that stay inside one folder, and places finished
 * downloads there. safeFileName takes the last path piece, decodes it and accepts it only as a
 * plain visible name. partialFile gives a hidden, UUID-named target for the running transfer. keep
 * then renames that file to the chosen name or a numbered variant, never over an existing file.
 */
#include "core/DownloadFolder.hpp"

#include "core/DeviceIdentity.hpp"
#include "util/FileIO.hpp"
#include "util/Text.hpp"

#include <cerrno>

namespace tevorin::core {

namespace {

// Each valid "%hh" becomes one byte; a "%" not followed by two hex digits is copied as is, so
// "a%20b" gives "a b" and "100%" stays "100%".
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && text::hexDigitValue(text[i + 1]) >= 0 &&
            text::hexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(text::hexDigitValue(text[i + 1]) * 16 + text::hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Runs on the decoded name, so an encoded "%2F" or "%2E%2E" is rejected like the plain characters.
bool isPlainFileName(const std::string& name) {
    if (name.empty() || name.size() > DownloadFolder::kMaxFileNameBytes) return false;
    // A leading dot hides the file or names "." and ".."; a leading dash reads as an option.
    if (name.front() == '.' || name.front() == '-') return false;
    if (name.find("..") != std::string::npos) return false;
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return text::isValidUtf8(name);
}

// "name.tar.gz" → {"name", ".tar.gz"}; a name without an extension keeps it all as the stem.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
    const std::string lowered = text::asciiLowercase(name);
    // The lowered copy also matches ".TAR.GZ", while the returned pieces keep their original case;
    // the size test leaves a bare ".tar.gz" unsplit.
    for (const std::string_view compound : {".tar.gz", ".tar.xz", ".tar.bz2", ".tar.zst"}) {
        if (lowered.size() > compound.size() && lowered.ends_with(compound))
            return {name.substr(0, name.size() - compound.size()), name.substr(name.size() - compound.size())};
    }
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

} // namespace

std::string DownloadFolder::safeFileName(std::string_view url, std::string_view fallback) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(fallback);
    const auto pathStart = url.find('/', scheme + 3);
    if (pathStart == std::string_view::npos) return std::string(fallback);
    const auto path = url.substr(pathStart);
    const auto name = percentDecoded(path.substr(path.find_last_of('/') + 1));
    return isPlainFileName(name) ? name : std::string(fallback);
}

std::optional<std::string> DownloadFolder::ensureExists() const {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    // An existing non-directory at the path also counts as failure.
    if (!ec && !std::filesystem::is_directory(folder_, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (!ec) return std::nullopt;
    return ec.message() + ": " + folder_.string();
}

std::filesystem::path DownloadFolder::partialFile() const {
    return folder_ / (".tevorin-download-" + makeUUIDText() + ".part");
}

std::variant<std::filesystem::path, std::string> DownloadFolder::keep(const std::filesystem::path& partial,
                                                                      const std::string& name) const {
    const auto [stem, extension] = splitExtension(name);
    // With "report.pdf" taken, the tries run "report (1).pdf" to "report (99).pdf"; only EEXIST
    // moves on to the next number, and any other error ends the search.
    for (int number = 0; number <= kMaxNumberedNames; ++number) {
        const auto candidate = folder_ / (number == 0 ? name : stem + " (" + std::to_string(number) + ")" + extension);
        const int error = util::renameWithoutReplacing(partial.string(), candidate.string());
        if (error == 0) return candidate;
        if (error != EEXIST) return util::errnoText(error);
    }
    return util::errnoText(EEXIST) + ": " + name;
}

} // namespace tevorin::core
