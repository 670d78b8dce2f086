#include "platform/ui/qt/frame_cache_style.h"

#include <QApplication>
#include <QGroupBox>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleFactory>
#include <QStyleOption>
#include <cmath>

namespace sb::ui {

FrameCacheStyle::FrameCacheStyle(QStyle* base) : QProxyStyle(base) {}

namespace {

// Names the picture of a frame the base style would draw, or is empty where none may be kept.
QString kept_frame_key(QStyle::PrimitiveElement element, const QStyleOption* option,
                       const QWidget* widget, const QPainter& painter, qreal ratio) {
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (!frame || option->rect.isEmpty())
        return {};
    const char* kind = nullptr;
    int shape = 0; // what else changes the frame's look, besides size, state and colours
    int titled = 0;
    if (element == QStyle::PE_FrameLineEdit) {
        kind = "line-edit";
        shape = frame->lineWidth;
    } else if (element == QStyle::PE_FrameGroupBox) {
        // Fusion lowers the frame's top edge below the title's line, or less without a title.
        kind = "group-box";
        shape = option->fontMetrics.height();
        const auto* box = qobject_cast<const QGroupBox*>(widget);
        titled = !box || box->isCheckable() || !box->title().isEmpty();
    } else {
        return {};
    }
    return QString::asprintf("sb-%s-frame-%dx%d-%u-%u-%lld-%g-%d-%d-%u", kind, option->rect.width(),
                             option->rect.height(), static_cast<uint>(option->state),
                             static_cast<uint>(frame->features),
                             static_cast<long long>(option->palette.cacheKey()), ratio, shape,
                             titled, static_cast<uint>(painter.renderHints()));
}

} // namespace

void FrameCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                    QPainter* painter, const QWidget* widget) const {
    const qreal ratio = painter->device()->devicePixelRatio();
    // A scaled or rotated painter would stretch the kept picture, and at a fractional pixel
    // ratio a frame can sit between device pixels, where a picture would snap to one of them.
    const QString key =
        painter->transform().type() > QTransform::TxTranslate || ratio != std::floor(ratio)
            ? QString()
            : kept_frame_key(element, option, widget, *painter, ratio);
    if (key.isEmpty()) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    QPixmap picture;
    if (!QPixmapCache::find(key, &picture)) {
        // A box's picture is as large as the box, and a window shown once, or dragged through
        // many sizes, may never paint it again: it is kept from its second paint on.
        if (element == PE_FrameGroupBox && !painted_once_.contains(key)) {
            if (painted_once_.size() >= kPaintedOnceLimit)
                painted_once_.clear();
            painted_once_.insert(key);
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        picture = QPixmap(option->rect.size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        // Both kinds of frame come as a frame option: the key is made only for those.
        QStyleOptionFrame at_origin = *qstyleoption_cast<const QStyleOptionFrame*>(option);
        at_origin.rect.moveTopLeft(QPoint(0, 0));
        QPainter picture_painter(&picture);
        // Fusion stretches its group-box frame from a small picture, and a smoothing painter
        // (every style painter is one) stretches it otherwise than a plain one.
        picture_painter.setRenderHints(painter->renderHints());
        QProxyStyle::drawPrimitive(element, &at_origin, &picture_painter, widget);
        picture_painter.end();
        QPixmapCache::insert(key, picture);
    }
    painter->drawPixmap(option->rect.topLeft(), picture);
}

void FrameCacheStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                         QPainter* painter, const QWidget* widget) const {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    // A repaint that leaves a box's title out needs its frame alone, but the base style measures
    // the title's text before it looks at what it is to draw.
    if (control != CC_GroupBox || !box || !(box->subControls & SC_GroupBoxFrame) ||
        (box->subControls & (SC_GroupBoxLabel | SC_GroupBoxCheckBox))) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    QStyleOptionFrame frame;
    frame.QStyleOption::operator=(*box);
    frame.features = box->features;
    frame.lineWidth = box->lineWidth;
    frame.midLineWidth = box->midLineWidth;
    frame.rect = proxy()->subControlRect(CC_GroupBox, box, SC_GroupBoxFrame, widget);
    proxy()->drawPrimitive(PE_FrameGroupBox, &frame, painter, widget);
}

void install_frame_cache_style() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0)
        QApplication::setStyle(
            new FrameCacheStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
}

} // namespace sb::ui
