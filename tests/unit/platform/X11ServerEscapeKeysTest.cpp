// What the escape keys' record takes as escape actions and how it is written and read back, and the
// decisions around it that need no X server. The keymaps of a real server are checked in
// tests/display (X11EscapeKeysOnXvfbTest).
#include "platform_linux/X11ServerEscapeKeys.hpp"
#include "platform_linux/XkbEscapeRecord.hpp"

#include "support/TempDir.hpp"
#include "util/FileIO.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>

namespace tevorin::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using Action = XkbEscapeRecord::Action;
using Interpret = XkbEscapeRecord::Interpret;

// Eight bytes: the type, one data byte, then zeros.
Action action(std::uint8_t type, std::uint8_t data = 0) {
    return Action{type, data, 0, 0, 0, 0, 0, 0};
}

// An interpretation of `symbol` with the given match, modifiers and action.
Interpret interpret(std::uint32_t symbol, std::uint8_t match, std::uint8_t mods, const Action& act) {
    // The symbol goes into the first four bytes in host byte order, modifiers and match into the
    // next two, and the action from kInterpretActionOffset on.
    Interpret result{};
    std::memcpy(result.data(), &symbol, sizeof symbol);
    result[4] = mods;
    result[5] = match;
    std::copy(act.begin(), act.end(), result.begin() + XkbEscapeRecord::kInterpretActionOffset);
    return result;
}

TEST(XkbEscapeRecord, TakesOutTheActionsThatActBelowEveryClientAndNothingElse) {
    struct Case {
        const char* name;
        std::uint8_t type;
        bool escape;
    };
    // Only Terminate, SwitchScreen and the server-private type count as escapes; every other type,
    // whatever its data, passes unchanged.
    const Case cases[] = {
        {"NoAction", 0, false},       {"SetMods", 1, false},      {"LockGroup", 6, false},
        {"Terminate", 12, true},      {"SwitchScreen", 13, true}, {"SetControls", 14, false},
        {"ActionMessage", 16, false}, {"RedirectKey", 17, false}, {"server private (Ungrab, ClsGrb)", 0x86, true},
    };
    for (const auto& c : cases) {
        const auto a = action(c.type, 5);
        EXPECT_EQ(XkbEscapeRecord::isEscapeAction(a), c.escape) << c.name;
        // An escape is replaced by a value-initialized Action.
        EXPECT_EQ(XkbEscapeRecord::neutralized(a), c.escape ? Action{} : a) << c.name;
        const auto i = interpret(0x1008fe01 /* XF86Switch_VT_1 */, 1, 0xff, a);
        auto expected = i;
        // In an interpretation only the action bytes are cleared; symbol, match and modifiers
        // stay.
        if (c.escape) std::fill(expected.begin() + XkbEscapeRecord::kInterpretActionOffset, expected.end(), 0);
        EXPECT_EQ(XkbEscapeRecord::neutralized(i), expected) << c.name << " in an interpretation";
    }
    // In a list only the escape is replaced, and positions are kept.
    EXPECT_EQ(XkbEscapeRecord::neutralized(std::vector<Action>{action(0), action(13, 1), action(1)}),
              (std::vector<Action>{action(0), Action{}, action(1)}));
    // The server would drop this one when sent, and shift those after it.
    const auto refused = interpret(0, 1, 0xff, action(0x86));
    EXPECT_TRUE(XkbEscapeRecord::isRefusedInterpret(refused));
    // Left untouched, though its action is an escape type.
    EXPECT_EQ(XkbEscapeRecord::neutralized(refused), refused);
}

XkbEscapeRecord sampleRecord() {
    XkbEscapeRecord record;
    record.devices.push_back({3, "Virtual core keyboard", {}, {}});
    // Key 255 with an empty list, and a second device with no keys whose name holds a newline and
    // a control byte, check that such entries survive formatting.
    record.devices[0].keys[22] = {action(0), action(0), action(0), action(0), action(12)};
    record.devices[0].keys[67] = {action(0), action(13, 1)};
    record.devices[0].keys[255] = {}; // a key that had no actions
    record.devices[0].interprets[40] = interpret(0xfed5, 1, 0xff, action(12));
    record.devices.push_back({12, std::string("odd\nname \x01", 10), {}, {}});
    return record;
}

TEST(XkbEscapeRecord, ReadsBackWhatItWrote) {
    const auto record = sampleRecord();
    // format then parse must reproduce keys, interpretations and both names, the odd one included.
    const auto parsed = XkbEscapeRecord::parse(record.format());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->devices.size(), 2u);
    EXPECT_EQ(parsed->devices[0].name, "Virtual core keyboard");
    EXPECT_EQ(parsed->devices[0].keys, record.devices[0].keys);
    EXPECT_EQ(parsed->devices[0].interprets, record.devices[0].interprets);
    EXPECT_EQ(parsed->devices[1].name, record.devices[1].name);
    EXPECT_TRUE(parsed->devices[1].keys.empty());
    // find looks a device up by its id and returns a pointer into devices, or nullptr for an
    // unknown id.
    EXPECT_EQ(parsed->find(12), &parsed->devices[1]);
    EXPECT_EQ(parsed->find(5), nullptr);
}

TEST(XkbEscapeRecord, RefusesTextThatIsNotAWholeRecordOfItsOwn) {
    const std::string good = sampleRecord().format();
    const std::string magic = "tevorin-xkb-escape-actions 1\n";
    const std::string device = "device 3 61\n";
    // Each text is rejected as a whole: a wrong version, a cut-off last line, a key before any
    // device, an action of seven bytes or with a non-hex digit, key 256 while 255 round-trips
    // above, a repeated key or device, an interpretation of one byte, an unknown keyword, a
    // non-numeric device id, and text longer than kMaxTextBytes.
    const std::string cases[] = {
        "",
        "tevorin-xkb-escape-actions 2\n",
        good.substr(0, good.size() - 1),              // cut short
        magic + "key 22 0c00000000000000\n",          // a key of no device
        magic + device + "key 22 0c000000000000\n",   // an action of 7 bytes
        magic + device + "key 22 0c0000000000000z\n", // not hex
        magic + device + "key 256 0c00000000000000\n",
        magic + device + "key 22 0c00000000000000\nkey 22 0c00000000000000\n",
        magic + device + "interpret 4 00\n",
        magic + device + device,
        magic + device + "colour 3 00\n",
        magic + "device x 61\n",
        std::string(XkbEscapeRecord::kMaxTextBytes, 'a') + "\n",
    };
    for (const auto& text : cases)
        EXPECT_FALSE(XkbEscapeRecord::parse(text)) << text.substr(0, 200);
    EXPECT_TRUE(XkbEscapeRecord::parse(magic)) << "no keyboard recorded is a record too";
}

TEST(X11ServerEscapeKeysDecisions, WithoutADisplayNothingIsChangedOrRemembered) {
    // DISPLAY is cleared only while the item is built and put back at once, so later tests see it
    // unchanged.
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    ::unsetenv("DISPLAY");
    TempDir state;
    X11ServerEscapeKeys keys("", state.file("record"));
    if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
    // disable fails without writing a record file.
    EXPECT_FALSE(keys.disable());
    EXPECT_TRUE(keys.restore()) << "nothing was saved";
    EXPECT_FALSE(std::filesystem::exists(state.file("record")));
}

TEST(X11ServerEscapeKeysDecisions, ARecordThatCannotBeReadIsDroppedAndReported) {
    TempDir state;
    // The key line comes before any device line, so parse refuses the record.
    std::ofstream(state.file("record")) << "tevorin-xkb-escape-actions 1\nkey 22 0c00000000000000\n";
    X11ServerEscapeKeys keys(":199", state.file("record"));
    EXPECT_FALSE(keys.restore()) << "nothing exact can be put back";
    EXPECT_FALSE(std::filesystem::exists(state.file("record"))) << "and the next start is not stuck on it";
    // With the file gone, a second restore has nothing to do and succeeds.
    EXPECT_TRUE(keys.restore());
}

// A display whose server accepts the connection and never answers.
class SilentDisplay {
public:
    // Tries display numbers 200 to 299, skipping any with an X lock file, and keeps the first
    // whose socket binds and listens; display_ stays empty if none does.
    SilentDisplay() {
        for (int number = 200; number < 300 && display_.empty(); ++number) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
            // A new socket for each number tried.
            fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The abstract name X clients on Linux try first.
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            // address is zeroed, so the byte before the copied name stays zero, which makes the
            // name abstract.
            std::copy(name.begin(), name.end(), address.sun_path + 1);
            // The length counts that zero byte and the name but no terminator, since abstract
            // names are taken byte for byte.
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            // Listening without ever accepting lets a client's connect complete into the backlog,
            // after which nothing is read or answered.
            if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_.get(), 8) == 0)
                display_ = ":" + std::to_string(number);
        }
    }
    const std::string& display() const { return display_; }

private:
    tevorin::util::UniqueFd fd_;
    std::string display_;
};

TEST(X11ServerEscapeKeysDecisions, AServerThatDoesNotAnswerCannotHoldTheCaller) {
    SilentDisplay silent;
    ASSERT_FALSE(silent.display().empty());
    TempDir state;
    // A 300 ms limit, so disable must give up well within the 5 s checked below.
    X11ServerEscapeKeys keys(silent.display(), state.file("record"), 300ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(keys.disable());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(std::filesystem::exists(state.file("record"))) << "nothing read, nothing saved";
}

} // namespace
} // namespace tevorin::platform::linux_impl
