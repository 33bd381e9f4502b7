#pragma once
// The teacher's broadcast as a Qt Quick item: the picture, aspect-fit and letterboxed on a clear
// background. While the item is visible in a window it is registered with the kiosk view model, which hands it
// every new picture; the item only schedules a repaint, so no view-tree work happens per frame.
// Pictures stay in the decoder's YUV planes and are converted to RGB by a shader; only a scene
// graph without shaders (the software renderer) gets a CPU-converted picture.
// Thread-safety: GUI thread, except updatePaintNode (render thread, GUI thread blocked).
#include "shell/KioskViewModel.hpp"
#include "video/DecodedImage.hpp"

#include <QPointer>
#include <QQuickItem>

#include <optional>

namespace tevorin::shell {

class BroadcastVideoSurface : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(tevorin::shell::KioskViewModel* source READ source WRITE setSource NOTIFY sourceChanged)

public:
    explicit BroadcastVideoSurface(QQuickItem* parent = nullptr);
    ~BroadcastVideoSurface() override;

    KioskViewModel* source() const { return source_; }
    void setSource(KioskViewModel* source);

    // The picture to show from the next frame on; none blanks the surface.
    void setImage(const std::optional<video::DecodedImage>& image);
    const std::optional<video::DecodedImage>& image() const { return image_; }
    // Pictures handed over so far (a test reads it to see that a surface follows the broadcast).
    quint64 imageCount() const { return imageCount_; }

Q_SIGNALS:
    void sourceChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void updateRegistration();

    QPointer<KioskViewModel> source_;
    bool registered_ = false;
    std::optional<video::DecodedImage> image_;
    bool imageDirty_ = false;
    quint64 imageCount_ = 0;
};

} // namespace tevorin::shell
