#include "shell/BroadcastVideoSurface.hpp"

#include "shell/KioskViewModel.hpp"

#include <QImage>
#include <QQuickWindow>
#include <QSGGeometryNode>
#include <QSGImageNode>
#include <QSGMaterial>
#include <QSGMaterialShader>
#include <QSGRendererInterface>
#include <QSGTexture>
#include <QtGui/private/qrhi_p.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace tevorin::shell {

namespace {

// One plane of a picture as a texture: R8 for a YUV plane, RGBA8 for BGRA bytes. The GPU texture is
// kept while the size stays, and each new picture is uploaded into it. Runs on the render thread.
class PlaneTexture final : public QSGTexture {
public:
    ~PlaneTexture() override {
        if (texture_) texture_->deleteLater();
    }

    void setPlane(const video::DecodedImage& image, int index, QRhiTexture::Format format) {
        pending_ = image;
        plane_ = image.plane(index);
        format_ = format;
        dirty_ = true;
    }
    // For a plane the picture no longer has. Called while syncing, when the uploads recorded in
    // earlier frames have run.
    void dropPicture() {
        pending_.reset();
        uploaded_.reset();
        dirty_ = false;
    }

    qint64 comparisonKey() const override { return qint64(reinterpret_cast<quintptr>(this)); }
    QRhiTexture* rhiTexture() const override { return texture_; }
    QSize textureSize() const override { return QSize(plane_.width, plane_.height); }
    bool hasAlphaChannel() const override { return false; }
    bool hasMipmaps() const override { return false; }

    void commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* updates) override {
        if (!dirty_ || !pending_) return;
        dirty_ = false;
        const QSize size(plane_.width, plane_.height);
        if (!texture_ || texture_->pixelSize() != size || texture_->format() != format_) {
            if (texture_) texture_->deleteLater();
            texture_ = rhi->newTexture(format_, size);
            if (!texture_->create()) {
                delete texture_;
                texture_ = nullptr;
                pending_.reset();
                return;
            }
        }
        const int rowBytes = plane_.width * (format_ == QRhiTexture::R8 ? 1 : 4);
        // The upload reads the decoder's planes in place, not a copy of them: copying a 1080p picture
        // into fresh memory cost the render thread more than everything else it does per frame. The
        // bytes are read when the frame's commands run, so the picture stays until the next upload,
        // which belongs to a later frame.
        const auto bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(plane_.data),
                                                   qsizetype(plane_.stride) * (plane_.height - 1) + rowBytes);
        QRhiTextureSubresourceUploadDescription description(bytes);
        description.setDataStride(quint32(plane_.stride));
        updates->uploadTexture(texture_, QRhiTextureUploadDescription({0, 0, description}));
        uploaded_ = std::move(pending_);
        pending_.reset();
    }

private:
    // The picture of the next upload, and the one the last upload reads.
    std::optional<video::DecodedImage> pending_;
    std::optional<video::DecodedImage> uploaded_;
    video::DecodedImage::Plane plane_;
    QRhiTexture::Format format_ = QRhiTexture::R8;
    QRhiTexture* texture_ = nullptr;
    bool dirty_ = false;
};

// Y'CbCr to R'G'B' for the picture's matrix and range, as a column-major 4x4 matrix acting on
// (Y, Cb, Cr, 1) with every component sampled in 0..1.
std::array<float, 16> colorMatrix(video::YuvMatrix matrix, bool fullRange) {
    const auto c = video::yuvToRgbCoefficients(matrix, fullRange);
    const double yOffset = c.yOffset / 255.0;
    const double half = 128.0 / 255.0;
    // Rows: R, G, B, A.
    const double rows[4][4] = {
        {c.yGain, 0, c.crToR, -c.yGain * yOffset - c.crToR * half},
        {c.yGain, -c.cbToG, -c.crToG, -c.yGain * yOffset + (c.cbToG + c.crToG) * half},
        {c.yGain, c.cbToB, 0, -c.yGain * yOffset - c.cbToB * half},
        {0, 0, 0, 1},
    };
    std::array<float, 16> columnMajor{};
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row)
            columnMajor[column * 4 + row] = static_cast<float>(rows[row][column]);
    }
    return columnMajor;
}

class PictureMaterial final : public QSGMaterial {
public:
    PictureMaterial() {
        for (auto& plane : planes)
            plane = std::make_unique<PlaneTexture>();
        setFlag(Blending, false);
    }

    QSGMaterialType* type() const override {
        static QSGMaterialType type;
        return &type;
    }
    QSGMaterialShader* createShader(QSGRendererInterface::RenderMode) const override;
    int compare(const QSGMaterial* other) const override { return this == other ? 0 : (this < other ? -1 : 1); }

    void setImage(const video::DecodedImage& image) {
        if (image.format() == video::DecodedImage::PixelFormat::i420) {
            mode = 0;
            for (int i = 0; i < 3; ++i)
                planes[i]->setPlane(image, i, QRhiTexture::R8);
            matrix = colorMatrix(image.matrix(), image.fullRange());
        } else {
            mode = 1;
            planes[0]->setPlane(image, 0, QRhiTexture::RGBA8);
            planes[1]->dropPicture();
            planes[2]->dropPicture();
        }
        for (auto& plane : planes)
            plane->setFiltering(QSGTexture::Linear);
    }

    std::array<std::unique_ptr<PlaneTexture>, 3> planes;
    std::array<float, 16> matrix = colorMatrix(video::YuvMatrix::bt601, false);
    int mode = 0;
};

class PictureShader final : public QSGMaterialShader {
public:
    PictureShader() {
        setShaderFileName(VertexStage, QStringLiteral(":/tevorin/shaders/yuv.vert.qsb"));
        setShaderFileName(FragmentStage, QStringLiteral(":/tevorin/shaders/yuv.frag.qsb"));
    }

    bool updateUniformData(RenderState& state, QSGMaterial* newMaterial, QSGMaterial*) override {
        auto* material = static_cast<PictureMaterial*>(newMaterial);
        QByteArray* buffer = state.uniformData();
        Q_ASSERT(buffer->size() >= 136);
        if (state.isMatrixDirty()) {
            const QMatrix4x4 m = state.combinedMatrix();
            std::memcpy(buffer->data(), m.constData(), 64);
        }
        std::memcpy(buffer->data() + 64, material->matrix.data(), 64);
        if (state.isOpacityDirty()) {
            const float opacity = state.opacity();
            std::memcpy(buffer->data() + 128, &opacity, 4);
        }
        const qint32 mode = material->mode;
        std::memcpy(buffer->data() + 132, &mode, 4);
        return true;
    }

    void updateSampledImage(RenderState& state, int binding, QSGTexture** texture, QSGMaterial* newMaterial,
                            QSGMaterial*) override {
        auto* material = static_cast<PictureMaterial*>(newMaterial);
        // A BGRA picture uses the first plane only; the other two keep whatever they hold.
        const int index = material->mode == 0 ? binding - 1 : 0;
        PlaneTexture* plane = material->planes[std::size_t(index)].get();
        plane->commitTextureOperations(state.rhi(), state.resourceUpdateBatch());
        *texture = plane->rhiTexture() ? plane : material->planes[0].get();
    }
};

QSGMaterialShader* PictureMaterial::createShader(QSGRendererInterface::RenderMode) const {
    return new PictureShader;
}

class PictureNode final : public QSGGeometryNode {
public:
    PictureNode() : geometry_(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4) {
        setGeometry(&geometry_);
        setMaterial(&material_);
    }
    PictureMaterial& material() { return material_; }
    bool hasPicture() const { return hasPicture_; }
    void setPicture(const video::DecodedImage& image) {
        material_.setImage(image);
        hasPicture_ = true;
        markDirty(DirtyMaterial);
    }
    void setRect(const QRectF& rect) {
        if (rect == rect_) return;
        rect_ = rect;
        QSGGeometry::updateTexturedRectGeometry(&geometry_, rect, QRectF(0, 0, 1, 1));
        markDirty(DirtyGeometry);
    }

private:
    QSGGeometry geometry_;
    PictureMaterial material_;
    QRectF rect_;
    bool hasPicture_ = false;
};

QRectF aspectFit(const QRectF& bounds, int width, int height) {
    if (width <= 0 || height <= 0 || bounds.isEmpty()) return {};
    const double scale = std::min(bounds.width() / width, bounds.height() / height);
    const QSizeF size(width * scale, height * scale);
    return QRectF(bounds.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

QImage cpuPicture(const video::DecodedImage& image) {
    const auto bgra = image.toBGRA();
    if (!bgra) return {};
    const auto plane = bgra->plane(0);
    // Format_RGB32 is BGRA in memory on little-endian machines; the copy detaches from the buffer.
    return QImage(plane.data, plane.width, plane.height, plane.stride, QImage::Format_RGB32).copy();
}

} // namespace

BroadcastVideoSurface::BroadcastVideoSurface(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
}

BroadcastVideoSurface::~BroadcastVideoSurface() {
    if (registered_ && source_) source_->unregisterVideoLayer(this);
}

void BroadcastVideoSurface::setSource(KioskViewModel* source) {
    if (source_ == source) return;
    if (registered_ && source_) source_->unregisterVideoLayer(this);
    registered_ = false;
    source_ = source;
    updateRegistration();
    Q_EMIT sourceChanged();
}

void BroadcastVideoSurface::setImage(const std::optional<video::DecodedImage>& image) {
    image_ = image;
    imageDirty_ = true;
    ++imageCount_;
    update();
}

void BroadcastVideoSurface::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged) updateRegistration();
}

void BroadcastVideoSurface::updateRegistration() {
    // A hidden surface takes no pictures, so a window nobody sees (the main window under the lock)
    // does not redraw for each one.
    const bool wanted = source_ && window() && isVisible();
    if (wanted == registered_) return;
    registered_ = wanted;
    if (wanted) {
        source_->registerVideoLayer(this);
    } else if (source_) {
        source_->unregisterVideoLayer(this);
    }
}

QSGNode* BroadcastVideoSurface::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
    if (!image_) {
        delete oldNode;
        imageDirty_ = false;
        return nullptr;
    }
    const QRectF rect = aspectFit(boundingRect(), image_->width(), image_->height());
    const bool software = window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
    if (software) {
        auto* node = static_cast<QSGImageNode*>(oldNode);
        if (!node) {
            node = window()->createImageNode();
            node->setOwnsTexture(true);
            imageDirty_ = true;
        }
        if (imageDirty_) {
            imageDirty_ = false;
            if (QSGTexture* texture = window()->createTextureFromImage(cpuPicture(*image_))) {
                node->setTexture(texture);
            }
        }
        node->setFiltering(QSGTexture::Linear);
        node->setRect(rect);
        return node;
    }
    auto* node = static_cast<PictureNode*>(oldNode);
    if (!node) {
        node = new PictureNode;
        imageDirty_ = true;
    }
    // A picture larger than the graphics device can hold as a texture is not shown: the picture
    // before it stays.
    auto* rhi =
        static_cast<QRhi*>(window()->rendererInterface()->getResource(window(), QSGRendererInterface::RhiResource));
    if (imageDirty_ && rhi && std::max(image_->width(), image_->height()) > rhi->resourceLimit(QRhi::TextureSizeMax)) {
        imageDirty_ = false;
    }
    if (imageDirty_) {
        imageDirty_ = false;
        node->setPicture(*image_);
    }
    if (!node->hasPicture()) {
        delete node;
        return nullptr;
    }
    node->setRect(rect);
    return node;
}

} // namespace tevorin::shell
