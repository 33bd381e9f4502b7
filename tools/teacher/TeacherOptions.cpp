/*
 * Turns a command line into `TeacherOptions`. Argument zero is skipped and the rest are walked in
 * order. Each recognised flag checks and consumes its own value. The first other word becomes the
 * command and every later word becomes an operand. On failure it returns nullopt and leaves a
 * message in `error`. The `error.empty()` checks keep the first message that was set, so a "needs
 * a value" message from `value` is not overwritten. A repeated option overwrites the earlier
 * setting.
 */
#include "TeacherOptions.hpp"

#include "multicast/MulticastGroup.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace tevorin::teacher {

namespace {

// The whole string must be consumed, and the number must be finite and strictly positive. For
// example, "1.5" passes, while "1.5s", "0" and "inf" fail.
bool parseDouble(const std::string& text, double& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && std::isfinite(out) && out > 0;
}

// The text must be a whole int with no trailing characters and must be above zero. A value too
// large for int fails through the error code.
bool parseCount(const std::string& text, int& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && out > 0;
}

} // namespace

// The text is split at the first 'x'. For example, "1920x1080" passes, "17x16" fails the even
// check and "8000x16" fails the upper bound. `width` and `height` can be written even when false
// is returned.
bool TeacherOptions::parseSize(const std::string& text, int& width, int& height) {
    const auto x = text.find('x');
    if (x == std::string::npos) return false;
    return parseCount(text.substr(0, x), width) && parseCount(text.substr(x + 1), height) && width >= 16 &&
           height >= 16 && width % 2 == 0 && height % 2 == 0 && width <= 7680 && height <= 4320;
}

std::optional<TeacherOptions> TeacherOptions::parse(const std::vector<std::string>& arguments, std::string& error) {
    TeacherOptions options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // On success the lambda advances `i` past the value, so the loop resumes after it.
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) {
                error = std::string(name) + " needs a value";
                return std::nullopt;
            }
            return arguments[++i];
        };
        // The value of an option that takes one of two words.
        auto choice = [&](const char* name, std::string_view a, std::string_view b) -> std::optional<std::string> {
            auto v = value(name);
            if (!v || (*v != a && *v != b)) {
                if (error.empty()) error = std::string(name) + " needs " + std::string(a) + " or " + std::string(b);
                return std::nullopt;
            }
            return v;
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--classroom-pin") {
            auto v = value("--classroom-pin");
            if (!v) return std::nullopt;
            options.classroomPIN = *v;
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--no-tls") {
            options.tls = false;
        } else if (arg == "--all") {
            options.all = true;
        } else if (arg == "--greet") {
            options.greet = true;
        } else if (arg == "--timeout" || arg == "--duration") {
            auto v = value(arg.c_str());
            double seconds = 0;
            if (!v || !parseDouble(*v, seconds)) {
                if (error.empty()) error = arg + " needs a positive number of seconds";
                return std::nullopt;
            }
            (arg == "--timeout" ? options.timeoutSeconds : options.discoverSeconds) = seconds;
            (arg == "--timeout" ? options.timeoutGiven : options.durationGiven) = true;
        } else if (arg == "--name") {
            auto v = value("--name");
            if (!v) return std::nullopt;
            options.senderName = *v;
        } else if (arg == "--id") {
            auto v = value("--id");
            if (!v) return std::nullopt;
            // A rejected ID reports the "|" message.
            if (!protocol::ClassroomAuth::isValidSenderID(*v)) {
                if (error.empty()) error = "--id must not contain \"|\"";
                return std::nullopt;
            }
            options.senderID = *v;
        } else if (arg == "--connections" || arg == "--pings") {
            auto v = value(arg.c_str());
            int count = 0;
            if (!v || !parseCount(*v, count)) {
                if (error.empty()) error = arg + " needs a positive whole number";
                return std::nullopt;
            }
            (arg == "--connections" ? options.connections : options.pings) = count;
        } else if (arg == "--size") {
            auto v = value("--size");
            if (!v || !parseSize(*v, options.width, options.height)) {
                if (error.empty()) error = "--size needs WxH with even sizes of at least 16";
                return std::nullopt;
            }
        } else if (arg == "--fps" || arg == "--bitrate" || arg == "--gop") {
            auto v = value(arg.c_str());
            int count = 0;
            if (!v || !parseCount(*v, count)) {
                if (error.empty()) error = arg + " needs a positive whole number";
                return std::nullopt;
            }
            (arg == "--fps" ? options.fps : arg == "--bitrate" ? options.bitrate : options.gop) = count;
        } else if (arg == "--color") {
            auto v = value("--color");
            // The value must be exactly six hex digits, in either case.
            if (!v || v->size() != 6 || v->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                if (error.empty()) error = "--color needs RRGGBB";
                return std::nullopt;
            }
            options.color = *v;
        } else if (arg == "--pattern") {
            auto v = choice("--pattern", "bars", "detailed");
            if (!v) return std::nullopt;
            options.pattern = *v;
        } else if (arg == "--tier") {
            auto v = value("--tier");
            if (!v || (*v != "primary" && *v != "secondary" && *v != "both")) {
                if (error.empty()) error = "--tier needs primary, secondary or both";
                return std::nullopt;
            }
            options.tier = *v;
        } else if (arg == "--resize-at") {
            auto at = value("--resize-at");
            // Takes two values. The second is read only when the first one exists.
            auto size = at ? value("--resize-at") : std::nullopt;
            double seconds = 0;
            if (!at || !size || !parseDouble(*at, seconds) ||
                !parseSize(*size, options.resizeWidth, options.resizeHeight)) {
                if (error.empty()) error = "--resize-at needs SECONDS WxH";
                return std::nullopt;
            }
            options.resizeAt = seconds;
        } else if (arg == "--drop-first-keyframe") {
            options.dropFirstKeyframe = true;
        } else if (arg == "--stamp-time") {
            options.stampTime = true;
        } else if (arg == "--jpeg") {
            options.jpeg = true;
        } else if (arg == "--record") {
            auto v = value("--record");
            if (!v) return std::nullopt;
            options.recordPath = *v;
        } else if (arg == "--audio") {
            auto v = value("--audio");
            if (!v || v->empty()) {
                if (error.empty()) error = "--audio needs tone, tone:HZ or a file";
                return std::nullopt;
            }
            options.audio = *v;
        } else if (arg == "--audio-codec") {
            auto v = choice("--audio-codec", "aac", "pcm");
            if (!v) return std::nullopt;
            options.audioCodec = *v;
        } else if (arg == "--audio-legacy") {
            auto v = choice("--audio-legacy", "fzau", "apau");
            if (!v) return std::nullopt;
            options.audioLegacy = *v;
        } else if (arg == "--av-offset") {
            auto v = value("--av-offset");
            double ms = 0;
            // Unlike `parseDouble`, this accepts zero and negative values, bounded by ±60000
            // inclusive.
            const auto parsed = v ? std::from_chars(v->data(), v->data() + v->size(), ms) : std::from_chars_result{};
            if (!v || parsed.ec != std::errc() || parsed.ptr != v->data() + v->size() || !std::isfinite(ms) ||
                std::abs(ms) > 60'000) {
                if (error.empty()) error = "--av-offset needs milliseconds between -60000 and 60000";
                return std::nullopt;
            }
            options.avOffsetMs = ms;
        } else if (arg == "--audio-flush-at") {
            auto v = value("--audio-flush-at");
            double seconds = 0;
            if (!v || !parseDouble(*v, seconds)) {
                if (error.empty()) error = "--audio-flush-at needs a positive number of seconds";
                return std::nullopt;
            }
            options.audioFlushAt = seconds;
        } else if (arg == "--multicast") {
            options.multicast = true;
            // The group is optional: only a following multicast address is taken as one.
            if (i + 1 < arguments.size()) {
                if (auto group = multicast::parseMulticastGroup(arguments[i + 1])) {
                    options.multicastGroup = *group;
                    ++i;
                }
            }
        } else if (arg == "--interface") {
            auto v = value("--interface");
            in_addr address{};
            // inet_pton returns 1 only for a valid IPv4 text address.
            if (!v || inet_pton(AF_INET, v->c_str(), &address) != 1) {
                if (error.empty()) error = "--interface needs an IPv4 address";
                return std::nullopt;
            }
            options.interfaceIP = *v;
        } else if (arg == "--loss") {
            auto v = value("--loss");
            // Starting at -1 and testing !(percent >= 0) also rejects a parsed NaN. Zero is
            // accepted and 100 is rejected, so 99.9 is the kind of top value allowed.
            double percent = -1;
            const auto parsed =
                v ? std::from_chars(v->data(), v->data() + v->size(), percent) : std::from_chars_result{};
            if (!v || parsed.ec != std::errc() || parsed.ptr != v->data() + v->size() || !(percent >= 0) ||
                percent >= 100) {
                if (error.empty()) error = "--loss needs a percentage from 0 to below 100";
                return std::nullopt;
            }
            options.lossPercent = percent;
        } else if (arg == "--loss-burst") {
            auto v = value("--loss-burst");
            double mean = 0;
            // parseDouble already requires a value above zero. This tightens the lower bound to 1.
            if (!v || !parseDouble(*v, mean) || mean < 1) {
                if (error.empty()) error = "--loss-burst needs a mean burst length of at least 1";
                return std::nullopt;
            }
            options.lossBurst = mean;
        } else if (arg == "--fec") {
            auto v = value("--fec");
            using Scheme = multicast::ChunkFramer::ParityScheme;
            // Only the exact lowercase words are accepted.
            if (v && *v == "xor") {
                options.fec = Scheme::xorGroups;
            } else if (v && *v == "rs") {
                options.fec = Scheme::reedSolomon;
            } else if (v && *v == "none") {
                options.fec = Scheme::none;
            } else {
                if (error.empty()) error = "--fec needs xor, rs or none";
                return std::nullopt;
            }
        } else if (arg == "--parity-share") {
            auto v = value("--parity-share");
            double percent = -1;
            const auto parsed =
                v ? std::from_chars(v->data(), v->data() + v->size(), percent) : std::from_chars_result{};
            // Unlike --loss, the upper bound is inclusive, so both 0 and 100 pass.
            if (!v || parsed.ec != std::errc() || parsed.ptr != v->data() + v->size() || !(percent >= 0) ||
                percent > 100) {
                if (error.empty()) error = "--parity-share needs a percentage from 0 to 100";
                return std::nullopt;
            }
            options.parityPercent = percent;
        } else if (arg == "--seed") {
            auto v = value("--seed");
            // The value is parsed straight into `options.seed`, so out-of-range text fails through
            // the error code.
            const auto parsed =
                v ? std::from_chars(v->data(), v->data() + v->size(), options.seed) : std::from_chars_result{};
            if (!v || parsed.ec != std::errc() || parsed.ptr != v->data() + v->size()) {
                if (error.empty()) error = "--seed needs a whole number from 0 to 4294967295";
                return std::nullopt;
            }
        } else if (arg == "--replace") {
            options.replaceExisting = true;
        } else if (arg == "--slot") {
            auto v = value("--slot");
            int slot = 0;
            if (!v || !parseCount(*v, slot)) {
                if (error.empty()) error = "--slot needs a positive whole number";
                return std::nullopt;
            }
            options.relaySlot = slot;
        } else if (arg == "--rate") {
            auto v = value("--rate");
            // `probeRate` is written in place, and then the upper bound is checked.
            if (!v || !parseCount(*v, options.probeRate) || options.probeRate > 1'000'000) {
                if (error.empty()) error = "--rate needs packets per second from 1 to 1000000";
                return std::nullopt;
            }
        } else if (options.command.empty()) {
            if (arg.starts_with("--")) {
                error = "unknown option " + arg;
                return std::nullopt;
            }
            options.command = arg;
        } else {
            options.operands.push_back(arg);
        }
    }
    // --help does not stop parsing, so later errors still fail.
    return options;
}

} // namespace tevorin::teacher
