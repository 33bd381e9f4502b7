// The lock windows and the broadcast surfaces on Qt's offscreen platform: which windows exist where,
// and which picture each surface holds (what it draws is checked by the display tests).
#include "fakes/ManualExecutor.hpp"
#include "fakes/MemoryPreferenceStore.hpp"
#include "kiosk/HeadlessKioskController.hpp"
#include "kiosk/KioskConfig.hpp"
#include "shell/BroadcastVideoSurface.hpp"
#include "shell/KioskViewModel.hpp"
#include "shell/LockWindows.hpp"
#include "shell/QmlTypes.hpp"
#include "support/OffscreenApplication.hpp"
#include "video/BroadcastFrameSink.hpp"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace tevorin;

namespace {

class LockViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::ensureOffscreenApplication();
        shell::registerQmlTypes();
    }

    // A picture of one colour, as the decoder hands it over.
    static video::DecodedImage picture(std::uint8_t y) {
        auto planes = std::make_shared<std::vector<std::uint8_t>>(16 * 16 + 2 * 8 * 8, 128);
        std::fill(planes->begin(), planes->begin() + 256, y);
        const auto* data = planes->data();
        return *video::DecodedImage::makeI420(16, 16, {data, 16, 16, 16}, {data + 256, 8, 8, 8}, {data + 320, 8, 8, 8},
                                              planes, video::YuvMatrix::bt601, false);
    }

    void deliver(std::uint8_t y) {
        frames->deliverDecodedImage(picture(y), std::nullopt);
        main->runPending();
    }

    std::shared_ptr<platform::fake::ManualExecutor> main = std::make_shared<platform::fake::ManualExecutor>();
    platform::fake::MemoryPreferenceStore preferences;
    kiosk::KioskConfig config{preferences};
    std::shared_ptr<video::BroadcastFrameSink> frames = video::BroadcastFrameSink::create(main);
    kiosk::HeadlessKioskController controller{config};
    shell::KioskViewModel model{controller, nullptr, frames};
};

TEST_F(LockViewTest, OneLockWindowCoversEachDisplayAndAnAddedDisplayGetsOneToo) {
    QScreen* screen = QGuiApplication::primaryScreen();
    std::vector<shell::LockWindows::ScreenArea> areas{{screen, QRect(0, 0, 800, 600)}};
    QQmlEngine engine;
    shell::LockWindows windows(engine, [&] { return areas; });
    windows.setModel(&model);

    windows.show();
    ASSERT_EQ(windows.windows().size(), 1u);
    EXPECT_EQ(windows.windows()[0]->geometry(), QRect(0, 0, 800, 600));
    EXPECT_NE(windows.windows()[0]->rootObject(), nullptr) << "the lock view did not load";
    EXPECT_TRUE(windows.windows()[0]->flags().testFlag(Qt::WindowStaysOnTopHint));

    // A display plugged in: the controller shows the windows again for the new set.
    areas.push_back({screen, QRect(800, 0, 1024, 768)});
    windows.show();
    ASSERT_EQ(windows.windows().size(), 2u);
    EXPECT_EQ(windows.windows()[1]->geometry(), QRect(800, 0, 1024, 768));

    windows.hide();
    EXPECT_TRUE(windows.windows().empty());
}

TEST_F(LockViewTest, SurfacesInAWindowShowTheNewestPictureAndALateOneShowsItAtOnce) {
    QQuickWindow window;
    shell::BroadcastVideoSurface first(window.contentItem());
    shell::BroadcastVideoSurface second(window.contentItem());
    shell::BroadcastVideoSurface outside; // in no window: not registered
    for (auto* surface : {&first, &second, &outside})
        surface->setSource(&model);

    deliver(40);
    deliver(200);
    ASSERT_TRUE(first.image() && second.image());
    EXPECT_EQ(first.image()->pixelAt(0, 0), second.image()->pixelAt(0, 0)) << "two displays, two pictures";
    EXPECT_EQ(first.image()->pixelAt(0, 0), picture(200).pixelAt(0, 0));
    EXPECT_FALSE(outside.image().has_value());

    shell::BroadcastVideoSurface late(window.contentItem());
    late.setSource(&model);
    ASSERT_TRUE(late.image().has_value()) << "a surface added mid-broadcast waits for the next frame";
    EXPECT_EQ(late.image()->pixelAt(0, 0), picture(200).pixelAt(0, 0));

    // A hidden surface (the main window's, under the lock) takes no pictures; shown again it has the
    // newest at once.
    second.setVisible(false);
    deliver(90);
    EXPECT_EQ(second.image()->pixelAt(0, 0), picture(200).pixelAt(0, 0));
    second.setVisible(true);
    EXPECT_EQ(second.image()->pixelAt(0, 0), picture(90).pixelAt(0, 0));

    frames->clearBroadcastImage();
    EXPECT_FALSE(first.image().has_value());
    EXPECT_FALSE(late.image().has_value());
}

} // namespace
