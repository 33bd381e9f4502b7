/*
 * Tests SecuritySettings, the form logic behind the admin password, the classroom PIN, the TLS
 * switch and the multicast group. Each action takes a Done callback: the work runs on the worker
 * executor and the outcome is posted to the main executor. The finish helper therefore runs the
 * worker, then main, before reading the single outcome. Tables cover the password and group forms,
 * and each test reads the config, auth or preference store back to see what was written.
 */
#include "shell/SecuritySettings.hpp"

#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "multicast/MulticastReceiver.hpp"

#include <gtest/gtest.h>

using namespace tevorin;
using shell::SecuritySettings;
namespace texts = shell::security_texts;

namespace {

class SecuritySettingsTest : public ::testing::Test {
protected:
    // The outcome of one action, after the worker ran and the main executor took the answer.
    SecuritySettings::Outcome finish(const std::function<void(SecuritySettings::Done)>& action) {
        // Stays empty if the action never answered; the check below then fails, and a default
        // Outcome is returned so the caller's checks still run.
        std::optional<SecuritySettings::Outcome> outcome;
        action([&](const SecuritySettings::Outcome& o) { outcome = o; });
        // Order matters: the answer reaches main only after the worker task has run, so running
        // main first would find nothing queued.
        worker->runUntilIdle();
        main->runUntilIdle();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(SecuritySettings::Outcome{});
    }
    SecuritySettings::Outcome savePassword(const std::string& current, const std::string& next,
                                           const std::string& confirmation) {
        return finish([&](SecuritySettings::Done done) {
            settings.saveAdminPassword(current, next, confirmation, std::move(done));
        });
    }

    platform::fake::MemoryPreferenceStore prefs;
    platform::fake::ManualClock clock;
    kiosk::KioskConfig config{prefs};
    // Auth is given the same preference store as config and the settings, so tests can set its PIN
    // and TLS switch directly and read back what the form wrote.
    protocol::ClassroomAuth auth{{}, &prefs, clock};
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    std::shared_ptr<platform::fake::ManualExecutor> worker = std::make_shared<platform::fake::ManualExecutor>();
    // Declared after everything it is built from, so those members are constructed before it and
    // destroyed after it.
    SecuritySettings settings{config, auth, prefs, main, worker};
};

struct PasswordCase {
    const char* name;
    const char* existing; // set before the save; empty: none
    const char* current;
    const char* next;
    const char* confirmation;
    // The exact message the form must show.
    std::string text;
    bool stored; // whether `next` is the password afterwards
};

void PrintTo(const PasswordCase& c, std::ostream* os) {
    *os << c.name;
}

class PasswordForm : public SecuritySettingsTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordForm, ShowsTheOutcomeAndStoresOnlyOnSuccess) {
    const auto& c = GetParam();
    // An empty existing string means no password is set before the save.
    const bool hadPassword = *c.existing != '\0';
    if (hadPassword) {
        // An empty result means the preset password was accepted.
        ASSERT_FALSE(config.setAdminPasswordFromTeacher(c.existing).has_value());
    }

    const auto outcome = savePassword(c.current, c.next, c.confirmation);

    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.succeeded, c.stored);
    // A refused save leaves the earlier state: still set if there was a password, unset otherwise.
    EXPECT_EQ(config.hasAdminPassword(), hadPassword || c.stored);
    if (config.hasAdminPassword()) {
        // The new password verifies only when it was stored.
        EXPECT_EQ(config.verify(c.next), c.stored);
    }
    if (hadPassword) {
        // The old password stays valid exactly when the change failed.
        EXPECT_EQ(config.verify(c.existing), !c.stored);
    }
}

// Three characters are refused by the form with its own message. Six pass the form but are refused
// by the config as weak, so that text carries the save-failed prefix. A wrong current password
// shows the config's description without the prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordForm,
    ::testing::Values(PasswordCase{"threeCharacters", "", "", "abc", "abc", texts::kPasswordTooShort, false},
                      PasswordCase{"threeCharactersOverExisting", "classroom-1", "classroom-1", "abc", "abc",
                                   texts::kPasswordTooShort, false},
                      PasswordCase{"sixCharactersRefusedByStore", "", "", "abcdef", "abcdef",
                                   texts::kSaveFailedPrefix + kiosk::describe(kiosk::KioskError::weakPassword), false},
                      PasswordCase{"mismatch", "", "", "classroom-2", "classroom-3", texts::kPasswordMismatch, false},
                      PasswordCase{"wrongCurrent", "classroom-1", "wrong-one", "classroom-2", "classroom-2",
                                   kiosk::describe(kiosk::KioskError::oldPasswordMismatch), false},
                      PasswordCase{"firstSet", "", "", "classroom-2", "classroom-2", texts::kPasswordSaved, true},
                      PasswordCase{"change", "classroom-1", "classroom-1", "classroom-2", "classroom-2",
                                   texts::kPasswordChanged, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The call itself stores nothing. One worker task hashes and stores, and the callback fires only
// once main runs.
TEST_F(SecuritySettingsTest, HashesOnTheWorkerAndAnswersOnTheMainExecutor) {
    std::optional<SecuritySettings::Outcome> outcome;
    settings.saveAdminPassword("", "classroom-2", "classroom-2", [&](const auto& o) { outcome = o; });
    EXPECT_FALSE(config.hasAdminPassword()) << "nothing is hashed on the calling thread";
    EXPECT_EQ(worker->runUntilIdle(), 1u);
    EXPECT_TRUE(config.hasAdminPassword());
    EXPECT_FALSE(outcome) << "the answer waits for the main executor";
    main->runUntilIdle();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, texts::kPasswordSaved);
}

TEST_F(SecuritySettingsTest, OutcomesOfADestroyedFormAreDropped) {
    bool called = false;
    {
        // This form is destroyed while its answer waits in the main queue; running main afterwards
        // must not call the callback.
        SecuritySettings shortLived{config, auth, prefs, main, worker};
        shortLived.applyPIN("1234", [&](const auto&) { called = true; });
        worker->runUntilIdle();
    }
    main->runUntilIdle();
    EXPECT_FALSE(called);
}

TEST_F(SecuritySettingsTest, ApplyingAPINTrimsAndStoresIt) {
    // Whitespace around the PIN is trimmed before storing, and a stored PIN turns auth on.
    const auto outcome = finish([&](auto done) { settings.applyPIN(" \t1234\n", std::move(done)); });
    EXPECT_EQ(outcome.text, texts::kPINApplied);
    EXPECT_EQ(auth.classroomPIN(), "1234");
    EXPECT_TRUE(auth.isEnabled());
}

struct ClearCase {
    const char* name;
    bool byButton; // "清除" rather than applying an empty field
    std::string text;
};

class PINClearing : public SecuritySettingsTest, public ::testing::WithParamInterface<ClearCase> {};

// Both ways of clearing remove the PIN and switch TLS off; only the message differs.
TEST_P(PINClearing, RemovesThePINAndTurnsTLSOff) {
    ASSERT_TRUE(auth.setClassroomPIN("1234"));
    ASSERT_TRUE(auth.setTLSEnabled(true));
    ASSERT_TRUE(auth.isTLSEnabled());

    const auto outcome = finish([&](auto done) {
        if (GetParam().byButton) {
            settings.clearPIN(std::move(done));
        } else {
            settings.applyPIN(" \n ", std::move(done));
        }
    });

    EXPECT_EQ(outcome.text, GetParam().text);
    EXPECT_FALSE(auth.classroomPIN());
    EXPECT_FALSE(auth.isEnabled());
    // The switch itself is off, not only hidden by the missing PIN.
    ASSERT_TRUE(auth.setClassroomPIN("5678"));
    EXPECT_FALSE(auth.isTLSEnabled());
}

INSTANTIATE_TEST_SUITE_P(Cases, PINClearing,
                         ::testing::Values(ClearCase{"emptyField", false, texts::kPINCleared},
                                           ClearCase{"clearButton", true, texts::kPINAndTLSOff}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecuritySettingsTest, TLSToggleWritesTheSwitch) {
    ASSERT_TRUE(auth.setClassroomPIN("1234"));
    // TLS can be toggled both ways while a PIN is set.
    EXPECT_EQ(finish([&](auto done) { settings.setTLSEnabled(false, std::move(done)); }).text, texts::kTLSOff);
    EXPECT_FALSE(auth.isTLSEnabled());
    EXPECT_EQ(finish([&](auto done) { settings.setTLSEnabled(true, std::move(done)); }).text, texts::kTLSOn);
    EXPECT_TRUE(auth.isTLSEnabled());
}

TEST_F(SecuritySettingsTest, AStoreThatRefusesWritesIsReported) {
    // With writes refused, the PIN stays unset and the store failure is shown after the
    // save-failed prefix.
    prefs.refuseWrites(true);
    const auto outcome = finish([&](auto done) { settings.applyPIN("1234", std::move(done)); });
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.text, texts::kSaveFailedPrefix + kiosk::describe(kiosk::KioskError::storeFailed));
    EXPECT_FALSE(auth.classroomPIN());
}

// Stored before each group test, so a refused input can be seen to leave it in place.
constexpr const char* kPreviousGroup = "239.9.9.9";

struct GroupCase {
    const char* name;
    const char* input;
    const char* stored; // the setting afterwards; null: the previous group stays
    std::string text;
};

void PrintTo(const GroupCase& c, std::ostream* os) {
    *os << c.name;
}

class MulticastGroupForm : public SecuritySettingsTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(MulticastGroupForm, StoresOnlyAMulticastAddress) {
    const auto& c = GetParam();
    ASSERT_TRUE(prefs.setString(multicast::kMulticastGroupPreferenceKey, kPreviousGroup));

    const auto outcome = finish([&](auto done) { settings.applyMulticastGroup(c.input, std::move(done)); });

    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.succeeded, c.stored != nullptr);
    // A refused input leaves the previous group, and only accepted inputs count as succeeded.
    EXPECT_EQ(prefs.string(multicast::kMulticastGroupPreferenceKey), c.stored ? c.stored : kPreviousGroup);
}

// Every refused group input shows this one message.
const std::string kInvalid = texts::kMulticastGroupInvalid;

INSTANTIATE_TEST_SUITE_P(
    Cases, MulticastGroupForm,
    ::testing::Values(GroupCase{"trimmed", " 239.1.2.3 \n", "239.1.2.3", "✓ 已設定組播群組：239.1.2.3"},
                      GroupCase{"lowestGroup", "224.0.0.0", "224.0.0.0", "✓ 已設定組播群組：224.0.0.0"},
                      GroupCase{"highestGroup", "239.255.255.255", "239.255.255.255",
                                "✓ 已設定組播群組：239.255.255.255"},
                      GroupCase{"letters", "letters", nullptr, kInvalid}, GroupCase{"empty", "", nullptr, kInvalid},
                      GroupCase{"unicast", "10.0.0.1", nullptr, kInvalid},
                      GroupCase{"belowRange", "223.255.255.255", nullptr, kInvalid},
                      GroupCase{"aboveRange", "240.0.0.0", nullptr, kInvalid},
                      GroupCase{"broadcast", "255.255.255.255", nullptr, kInvalid},
                      GroupCase{"threeParts", "239.1.2", nullptr, kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// Reset removes the key instead of writing a value, and the message names the default group.
TEST_F(SecuritySettingsTest, DefaultRemovesTheGroupSetting) {
    ASSERT_TRUE(prefs.setString(multicast::kMulticastGroupPreferenceKey, kPreviousGroup));

    const auto outcome = finish([&](auto done) { settings.resetMulticastGroup(std::move(done)); });

    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.text, "✓ 已恢復預設 239.255.42.99");
    EXPECT_FALSE(prefs.contains(multicast::kMulticastGroupPreferenceKey));
}

// Reading also runs as one worker task, and the answer arrives only on main.
TEST_F(SecuritySettingsTest, ReadsTheConfiguredGroupOnTheWorker) {
    ASSERT_TRUE(prefs.setString(multicast::kMulticastGroupPreferenceKey, kPreviousGroup));
    std::optional<std::string> group;
    settings.readMulticastGroup([&](std::string g) { group = std::move(g); });
    EXPECT_EQ(worker->runUntilIdle(), 1u);
    EXPECT_FALSE(group) << "the answer waits for the main executor";
    main->runUntilIdle();
    EXPECT_EQ(group, kPreviousGroup);
}

// Apply and reset both report the store failure, and the stored group is unchanged.
TEST_F(SecuritySettingsTest, AGroupTheStoreRefusesIsReported) {
    ASSERT_TRUE(prefs.setString(multicast::kMulticastGroupPreferenceKey, kPreviousGroup));
    prefs.refuseWrites(true);
    const std::string failed = texts::kSaveFailedPrefix + kiosk::describe(kiosk::KioskError::storeFailed);

    const auto applied = finish([&](auto done) { settings.applyMulticastGroup("239.1.2.3", std::move(done)); });
    const auto reset = finish([&](auto done) { settings.resetMulticastGroup(std::move(done)); });

    EXPECT_FALSE(applied.succeeded);
    EXPECT_EQ(applied.text, failed);
    EXPECT_FALSE(reset.succeeded);
    EXPECT_EQ(reset.text, failed);
    EXPECT_EQ(prefs.string(multicast::kMulticastGroupPreferenceKey), kPreviousGroup);
}

} // namespace
