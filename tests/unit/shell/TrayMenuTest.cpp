/*
 * Checks the tray menu's text rows for several node states, then drives a live TrayMenu through a
 * fixture whose state provider and action callbacks are plain members. menuTexts gives the
 * expected rows, with an empty string standing for each separator, and shownTexts reads the built
 * menu back in the same form so the two can be compared. The fixture reopens the menu by emitting
 * aboutToShow. That is what makes the menu read the state again, so a test changes the state first
 * and then opens the menu.
 */
#include "shell/TrayMenu.hpp"

#include "support/OffscreenApplication.hpp"

#include <QAction>

#include <gtest/gtest.h>

using namespace tevorin;
using shell::TrayMenu;

namespace {

// One row of the parameter table: name labels the test, the next five fields build the State, and
// the last three are the expected first three menu rows.
struct MenuCase {
    const char* name;
    bool relay;
    bool upstream;
    int downstream;
    int teachers;
    bool locked;
    const char* status;
    const char* lock;
    const char* relayToggle;
};

// Prints only the case name, so gtest failure messages stay short and readable.
void PrintTo(const MenuCase& c, std::ostream* os) {
    *os << c.name;
}

// Maps a case onto State, with teachers feeding connectionCount.
TrayMenu::State stateFor(const MenuCase& c) {
    TrayMenu::State state;
    state.isRelayMode = c.relay;
    state.hasUpstreamConnection = c.upstream;
    state.relayDownstreamCount = c.downstream;
    state.connectionCount = c.teachers;
    state.isLocked = c.locked;
    return state;
}

class TrayMenuTexts : public ::testing::TestWithParam<MenuCase> {};

TEST_P(TrayMenuTexts, FollowTheNodeState) {
    const auto& c = GetParam();
    // Rows in order: status, lock, relay toggle, separator, two fixed entries, separator, quit.
    const QStringList expected{QString::fromUtf8(c.status),
                               QString::fromUtf8(c.lock),
                               QString::fromUtf8(c.relayToggle),
                               QString(),
                               QStringLiteral("開啟主視窗"),
                               QStringLiteral("進階設定"),
                               QString(),
                               QStringLiteral("退出 Tevorin")};
    EXPECT_EQ(TrayMenu::menuTexts(stateFor(c)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayMenuTexts,
    ::testing::Values(
        MenuCase{"noTeacher", false, false, 0, 0, false, "○ 等待教師連線…", "屏幕未鎖定", "啟用中繼節點模式"},
        MenuCase{"twoTeachersLocked", false, false, 0, 2, true, "● 2 位教師已連線", "屏幕已鎖定", "啟用中繼節點模式"},
        MenuCase{"relayIdle", true, false, 0, 0, false, "● 中繼模式：上行 待命 · 下游 0 台", "屏幕未鎖定",
                 "關閉中繼節點模式"},
        // In relay mode the teacher count does not show, only the relay's own links.
        MenuCase{"relayConnected", true, true, 3, 1, true, "● 中繼模式：上行 已連線 · 下游 3 台", "屏幕已鎖定",
                 "關閉中繼節點模式"}),
    [](const auto& info) { return std::string(info.param.name); });

class TrayMenuTest : public ::testing::Test {
protected:
    // Runs once, before any fixture of the suite constructs its TrayMenu member.
    static void SetUpTestSuite() { test_support::ensureOffscreenApplication(); }

    // Emitting aboutToShow stands in for the user opening the menu and makes the menu rebuild from
    // the provider.
    void open() { Q_EMIT tray.menu()->aboutToShow(); }
    // Returns the first action whose text matches, or nullptr, so callers must check before using
    // it.
    QAction* action(const QString& text) const {
        for (QAction* a : tray.menu()->actions()) {
            if (a->text() == text) return a;
        }
        return nullptr;
    }
    // Separators become empty strings here, the same as in menuTexts, so the two lists compare
    // directly.
    QStringList shownTexts() const {
        QStringList texts;
        for (QAction* a : tray.menu()->actions())
            texts.append(a->isSeparator() ? QString() : a->text());
        return texts;
    }

    // The provider hands out this member's address and copies nothing, so changes made in a test
    // show at the next open().
    TrayMenu::State state;
    // Setting this false makes the provider return nullptr, as if the state's owner were gone.
    bool listenerAlive = true;
    std::vector<std::string> calls;
    // Declared after state, listenerAlive and calls so those exist before the lambdas capture them
    // and still exist while tray is destroyed. The callbacks are passed in the order show,
    // advanced, relay, quit.
    TrayMenu tray{[this]() -> const TrayMenu::State* { return listenerAlive ? &state : nullptr; },
                  TrayMenu::Actions{[this] { calls.push_back("show"); }, [this] { calls.push_back("advanced"); },
                                    [this] { calls.push_back("relay"); }, [this] { calls.push_back("quit"); }}};
};

TEST_F(TrayMenuTest, EveryOpeningRebuildsFromTheCurrentState) {
    open();
    EXPECT_EQ(shownTexts(), TrayMenu::menuTexts(state));
    state.connectionCount = 2;
    state.isLocked = true;
    open();
    EXPECT_EQ(shownTexts(), TrayMenu::menuTexts(state));
    // With relay mode off, a connectionCount of 2 selects the status row that shows the teacher
    // count.
    EXPECT_NE(action(QStringLiteral("● 2 位教師已連線")), nullptr);
}

TEST_F(TrayMenuTest, StatusLinesAreDisabledAndEntriesCallTheirActions) {
    open();
    const auto texts = TrayMenu::menuTexts(state);
    // The first two rows, status and lock, only show information and cannot be clicked.
    EXPECT_FALSE(action(texts[0])->isEnabled());
    EXPECT_FALSE(action(texts[1])->isEnabled());

    struct Entry {
        QString text;
        QKeySequence shortcut;
        const char* call;
    };
    // The relay toggle's text depends on the state, so it is taken from texts[2]. It has no
    // shortcut, unlike the three fixed entries.
    const Entry entries[] = {{texts[2], QKeySequence(), "relay"},
                             {QStringLiteral("開啟主視窗"), QKeySequence(Qt::CTRL | Qt::Key_O), "show"},
                             {QStringLiteral("進階設定"), QKeySequence(Qt::CTRL | Qt::Key_Comma), "advanced"},
                             {QStringLiteral("退出 Tevorin"), QKeySequence(Qt::CTRL | Qt::Key_Q), "quit"}};
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.call);
        QAction* a = action(entry.text);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(a->isEnabled());
        EXPECT_EQ(a->shortcut(), entry.shortcut);
        // Cleared before each trigger so the check sees only the one callback that this entry
        // fires.
        calls.clear();
        a->trigger();
        EXPECT_EQ(calls, std::vector<std::string>{entry.call});
    }
}

// Once the provider returns nullptr, the next open leaves the menu with no actions rather than
// showing stale rows.
TEST_F(TrayMenuTest, IsEmptyOnceTheListenerIsGone) {
    open();
    ASSERT_FALSE(tray.menu()->actions().isEmpty());
    listenerAlive = false;
    open();
    EXPECT_TRUE(tray.menu()->actions().isEmpty());
}

} // namespace
