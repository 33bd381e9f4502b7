// The main window's model over a whole student node built from fakes: what its controls reach in
// the core, and what of the published state it shows.
#include "shell/StudentWindowModel.hpp"

#include "app/NullMediaComponents.hpp"
#include "core/StudentNode.hpp"
#include "fakes/FakeActivityInhibitor.hpp"
#include "fakes/FakeHttpClient.hpp"
#include "fakes/FakeNetworkInfo.hpp"
#include "fakes/FakePowerControl.hpp"
#include "fakes/FakeProcessRunner.hpp"
#include "fakes/ManualClock.hpp"
#include "fakes/ManualExecutor.hpp"
#include "fakes/ManualTimerFactory.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "fakes/MemoryServiceDiscovery.hpp"
#include "kiosk/HeadlessKioskController.hpp"
#include "shell/QmlTypes.hpp"
#include "support/OffscreenApplication.hpp"
#include "support/TempDir.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace tevorin;
using shell::StudentWindowModel;

namespace {

// One name as it arrives and the single line shownName must return for it.
struct NameCase {
    const char* name;
    std::string sent;
    QString shown;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class ShownNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ShownNames, AreOneLineOfPlainCharacters) {
    // shownName drops line breaks and direction controls, leaves markup as literal text, and cuts
    // after 32 characters, appending an ellipsis.
    EXPECT_EQ(StudentWindowModel::shownName(GetParam().sent), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownNames,
    ::testing::Values(NameCase{"plain", "Classroom-PC-07", QStringLiteral("Classroom-PC-07")},
                      NameCase{"chinese", "三年二班-08", QStringLiteral("三年二班-08")},
                      NameCase{"lineBreaks", "Bob\nFAKE LINE\r\u2028", QStringLiteral("BobFAKE LINE")},
                      // A right-to-left override would show "exe.gpj" as "jpg.exe".
                      NameCase{"directionOverride", "a\u202Eexe.gpj", QStringLiteral("aexe.gpj")},
                      NameCase{"markupStaysText", "<b>x</b>", QStringLiteral("<b>x</b>")},
                      NameCase{"exactlyTheLimit", std::string(32, 'n'), QString(32, QLatin1Char('n'))},
                      NameCase{"cut", std::string(40, 'n'), QString(32, QLatin1Char('n')) + QStringLiteral("…")},
                      NameCase{"huge", std::string(1 << 20, 'n'), QString(32, QLatin1Char('n')) + QStringLiteral("…")},
                      // Characters, not bytes or UTF-16 units, count: 33 emoji are 32 and a cut.
                      NameCase{"cutByCharacters",
                               [] {
                                   // Each appended sequence is one character of four UTF-8 bytes,
                                   // so the input is 132 bytes and 66 UTF-16 units but only 33
                                   // characters.
                                   std::string s;
                                   for (int i = 0; i < 33; ++i)
                                       s += "\xF0\x9F\x98\x80";
                                   return s;
                               }(),
                               [] {
                                   // Built through QString from the same bytes, so it holds the
                                   // same 32 characters followed by the ellipsis.
                                   QString s;
                                   for (int i = 0; i < 32; ++i)
                                       s += QString::fromUtf8("\xF0\x9F\x98\x80");
                                   return s + QStringLiteral("…");
                               }()}),
    [](const auto& info) { return std::string(info.param.name); });

// A login item that is always off; enable returns no value and nothing changes.
class NullLoginItem final : public platform::LoginItem {
public:
    bool isEnabled() const override { return false; }
    std::optional<std::string> enable() override { return std::nullopt; }
    void disable() override {}
};

class StudentWindowModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::ensureOffscreenApplication();
        shell::registerQmlTypes();
    }

    // Builds a whole student node from fakes and null media components. Then come the kiosk view
    // model over the node's kiosk and frame sink, and the window model over the node's services.
    // Both models are built from the node, so they come after it.
    StudentWindowModelTest() {
        // Nothing runs on its own: pump() runs the node's queues on this thread.
        runtime.stop();
        // The fixture keeps its own handles to processes and http, to script HTTP answers and read
        // spawned commands; the other fakes belong only to the services.
        platform::PlatformServices services;
        services.preferences = std::make_shared<platform::fake::MemoryPreferenceStore>();
        services.discovery = std::make_shared<platform::fake::MemoryServiceDiscovery>();
        services.power = std::make_shared<platform::fake::FakePowerControl>();
        services.inhibitor = std::make_shared<platform::fake::FakeActivityInhibitor>();
        services.network = std::make_shared<platform::fake::FakeNetworkInfo>();
        services.processes = processes;
        services.http = http;
        // The local version 1.0.0 is older than the release the About tests publish. Temporary
        // files and downloads go under the test's temporary home.
        core::UpdateChecker::Config updates;
        updates.apiBase = "https://feed.example/api";
        updates.localVersion = "1.0.0";
        updates.tempDir = home.path();
        updates.downloadsFolder = home.path() / "Downloads";
        node = std::make_unique<core::StudentNode>(core::StudentNode::Inputs{
            .options = core::StudentLaunchOptions::fromCommandLine({"tevorin-student", "--student-name", "Relay-7"}),
            .runtime = runtime,
            .blockingRuntime = runtime,
            .mainExecutor = main,
            .clock = clock,
            .timers = timers,
            .platform = services,
            .makeKiosk =
                [](const core::StudentNode::KioskParts& parts) {
                    return std::make_unique<kiosk::HeadlessKioskController>(parts.config);
                },
            .quitPrompter = prompter,
            .isSystemPowerOff = [] { return false; },
            .media = {.ravivAvavPlayer = std::make_shared<app::NullRavivAvavPlayer>(),
                      .audioPlayer = std::make_shared<app::NullBroadcastAudioPlayer>(),
                      .multicastVideo = std::make_shared<app::NullMulticastReceiver>("video"),
                      .multicastAudio = std::make_shared<app::NullMulticastReceiver>("audio"),
                      .probeReceiver = std::make_shared<app::NullMulticastReceiver>("probe")},
            .terminateApplication = [] {},
            .updates = updates});
        // The kiosk view model gets the node's frame sink as a shared pointer, taken from the
        // node's own object.
        kioskModel = std::make_unique<shell::KioskViewModel>(node->kiosk(), nullptr, node->frames().shared_from_this());
        model = std::make_unique<StudentWindowModel>(
            StudentWindowModel::Dependencies{.links = node->links(),
                                             .relay = node->relay(),
                                             .media = node->media(),
                                             .updates = node->updates(),
                                             .log = node->log(),
                                             .kiosk = *kioskModel,
                                             .security = {node->kioskConfig(), node->auth(), node->preferences()},
                                             .loginItem = loginItem,
                                             .main = main,
                                             .worker = node->worker(),
                                             .version = QStringLiteral("1.0.0"),
                                             .canBlockInput = [] { return false; }});
    }
    ~StudentWindowModelTest() override {
        // Releases the models before the node they were built from, the reverse of construction.
        model.reset();
        kioskModel.reset();
        node.reset();
    }

    // The main thread's work, the queues' work it started and what they posted back.
    void pump() {
        // Repeats until a whole round runs nothing, since runtime work can post to main and main
        // work can post to the runtime. restart is needed because an Asio context that ran out of
        // work stays stopped until restarted.
        for (bool ran = true; ran;) {
            runtime.context().restart();
            ran = runtime.context().poll() + main->runUntilIdle() > 0;
        }
    }

    // Shows nothing and never supplies a quit password, so a quit cannot be confirmed.
    class Prompter final : public kiosk::QuitPrompter {
    public:
        void showCannotQuit(const std::string&) override {}
        std::optional<std::string> askQuitPassword(const std::string&) override { return std::nullopt; }
        void showWrongPassword() override {}
    };

    test_support::TempDir home;
    std::shared_ptr<platform::fake::FakeHttpClient> http = std::make_shared<platform::fake::FakeHttpClient>();
    std::shared_ptr<platform::fake::FakeProcessRunner> processes =
        std::make_shared<platform::fake::FakeProcessRunner>();
    // One thread, which the constructor stops so the queues run only inside pump.
    platform::AsioRuntime runtime{1};
    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    platform::fake::ManualClock clock;
    platform::fake::ManualTimerFactory timers{clock};
    Prompter prompter;
    NullLoginItem loginItem;
    std::unique_ptr<core::StudentNode> node;
    std::unique_ptr<shell::KioskViewModel> kioskModel;
    std::unique_ptr<StudentWindowModel> model;
};

TEST_F(StudentWindowModelTest, TheRelayTogglesSwitchTheNodeAndItsStateComesBack) {
    int changes = 0;
    QObject::connect(model.get(), &StudentWindowModel::stateChanged, [&changes] { ++changes; });
    const auto& state = node->relay().status();

    // Dual display takes effect without pump and on its own leaves relay mode off.
    model->setRelayDualDisplay(true);
    EXPECT_TRUE(state.isRelayDualDisplay);
    EXPECT_TRUE(model->isRelayDualDisplay());
    EXPECT_FALSE(model->isRelayMode()) << "dual display alone does not relay";

    // Entering relay mode needs pump. Afterwards there is no upstream or downstream yet, and
    // exactly one log line reports the port, whatever its number.
    model->setRelayMode(true);
    pump();
    EXPECT_TRUE(state.isRelayMode);
    EXPECT_TRUE(model->isRelayMode());
    EXPECT_TRUE(model->isRelayDualDisplay()) << "the card's switch keeps its value";
    EXPECT_FALSE(model->hasUpstreamConnection());
    EXPECT_EQ(model->relayDownstreamCount(), 0);
    EXPECT_TRUE(model->relayDownstreamNames().isEmpty());
    EXPECT_EQ(
        model->logLines().filter(QRegularExpression(QStringLiteral("^已切換為中繼節點模式（port=\\d+）$"))).size(), 1);

    model->setRelayDualDisplay(false);
    model->setRelayMode(false);
    pump();
    EXPECT_FALSE(state.isRelayMode);
    EXPECT_FALSE(model->isRelayMode());
    EXPECT_FALSE(model->isRelayDualDisplay());
    EXPECT_TRUE(model->logLines().contains(QStringLiteral("已切回一般學生端模式")));
    // Each of the four toggles must have emitted stateChanged at least once.
    EXPECT_GE(changes, 4) << "the window hears of every change";
}

struct ReleaseCase {
    const char* name;
    const char* assets; // of the release, as the feed lists them
    bool installable;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << c.name;
}

// Loads the About tab over the model and finds its buttons by object name.
class AboutTabButtons : public StudentWindowModelTest, public ::testing::WithParamInterface<ReleaseCase> {
protected:
    // The About tab over the model, and its button named `name`.
    QQuickItem* load() {
        // The model is given as an initial property, so the tab's bindings see it from creation
        // on.
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/tevorin/qml/AboutTab.qml")));
        tab.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model.get())}})));
        EXPECT_NE(tab, nullptr) << component.errorString().toStdString();
        return tab.get();
    }
    QObject* button(const char* name) const { return tab->findChild<QObject*>(QString::fromLatin1(name)); }
    bool shown(const char* name) const {
        const auto* b = button(name);
        // A missing button counts as not shown.
        return b != nullptr && b->property("visible").toBool();
    }

    QQmlEngine engine;
    std::unique_ptr<QQuickItem> tab;
};

TEST_P(AboutTabButtons, OfferTheReleasePageAlwaysAndTheFileWhenThereIsOne) {
    const auto& c = GetParam();
    // The latest-release answer lists the case's assets; the student archive's address is answered
    // too, so a download can complete.
    platform::HttpResponse latest;
    latest.status = 200;
    latest.body = std::string(R"({"tag_name":"v2.0.0","html_url":"https://feed.example/releases/v2.0.0","assets":)") +
                  c.assets + "}";
    http->answers["https://feed.example/api/releases/latest"] = latest;
    platform::HttpResponse archive;
    archive.status = 200;
    archive.body = "archive";
    http->answers["https://feed.example/dl/Tevorin-Student.tar.gz"] = archive;
    ASSERT_NE(load(), nullptr);
    // Before any check the model knows no release, so even the release page button is hidden.
    EXPECT_FALSE(shown("releasePageButton")) << "no release known yet";

    model->checkForUpdates();
    pump();
    ASSERT_TRUE(model->updateAvailable());
    // Only an asset named as the student archive makes the release downloadable; a teacher archive
    // alone does not.
    EXPECT_EQ(model->updateDownloadable(), c.installable);
    EXPECT_TRUE(shown("releasePageButton"));
    EXPECT_EQ(shown("manualDownloadButton"), c.installable);

    ASSERT_NE(button("releasePageButton"), nullptr);
    // Clicking spawns exactly one process, which opens the release page.
    QMetaObject::invokeMethod(button("releasePageButton"), "clicked");
    pump();
    ASSERT_EQ(processes->spawns.size(), 1u);
    EXPECT_EQ(processes->spawns[0].argv,
              (std::vector<std::string>{"xdg-open", "https://feed.example/releases/v2.0.0"}));

    if (!c.installable) return;
    ASSERT_NE(button("manualDownloadButton"), nullptr);
    QMetaObject::invokeMethod(button("manualDownloadButton"), "clicked");
    pump();
    // The archive is saved under the downloads folder with its asset name, logged, and then opened
    // by a second spawn.
    const auto saved = (home.path() / "Downloads" / "Tevorin-Student.tar.gz").string();
    EXPECT_TRUE(model->logLines().contains(QString::fromStdString("更新已下載：" + saved)));
    ASSERT_EQ(processes->spawns.size(), 2u);
    EXPECT_EQ(processes->spawns[1].argv, (std::vector<std::string>{"xdg-open", saved}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AboutTabButtons,
    ::testing::Values(
        ReleaseCase{"withAnArchive",
                    R"([{"name":"Tevorin-Student.tar.gz",)"
                    R"("browser_download_url":"https://feed.example/dl/Tevorin-Student.tar.gz"}])",
                    true},
        ReleaseCase{"teacherArchiveOnly",
                    R"([{"name":"Tevorin-Teacher.tar.gz","browser_download_url":"https://feed.example/t"}])", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
