#include "platform/ui/qt/frame_cache_style.h"

#include <QApplication>
#include <QGroupBox>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleFactory>
#include <QStyleOption>
#include <cmath>
#include <cstring>

namespace sb::ui {

FrameCacheStyle::FrameCacheStyle(QStyle* base) : QProxyStyle(base) {}

namespace {

// Names the picture of a frame the base style would draw, or is empty where none may be kept.
// The name is the frame's numbers as they are, not formatted: a reading's field is repainted at
// every pass, and formatting its name was most of drawing its frame from the picture.
QString kept_frame_key(QStyle::PrimitiveElement element, const QStyleOption* option,
                       const QWidget* widget, QPainter::RenderHints hints, qreal ratio) {
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (!frame || option->rect.isEmpty())
        return {};
    qint64 kind = 0;
    qint64 shape = 0; // what else changes the frame's look, besides size, state and colours
    qint64 titled = 0;
    if (element == QStyle::PE_FrameLineEdit) {
        kind = 1;
        shape = frame->lineWidth;
    } else if (element == QStyle::PE_FrameGroupBox) {
        // Fusion lowers the frame's top edge below the title's line, or less without a title.
        kind = 2;
        shape = option->fontMetrics.height();
        const auto* box = qobject_cast<const QGroupBox*>(widget);
        titled = !box || box->isCheckable() || !box->title().isEmpty();
    } else {
        return {};
    }
    // The ratio is a whole number (one_to_one_ratio gives no other).
    const qint64 numbers[] = {kind,
                              option->rect.width(),
                              option->rect.height(),
                              static_cast<qint64>(static_cast<uint>(option->state)),
                              static_cast<qint64>(static_cast<uint>(frame->features)),
                              option->palette.cacheKey(),
                              static_cast<qint64>(ratio),
                              shape,
                              titled,
                              static_cast<qint64>(static_cast<uint>(hints))};
    // Qt's own pictures are named in plain text, which never holds the zeros of these numbers.
    QString key = QStringLiteral("sb-frame:");
    const qsizetype prefix = key.size();
    constexpr qsizetype kUnits = sizeof numbers / (sizeof(char16_t));
    key.resize(prefix + kUnits);
    std::memcpy(key.data() + prefix, numbers, sizeof numbers);
    return key;
}

// The pixel ratio a picture drawn 1:1 onto the painter's device pixels has, or 0 where the
// painter would stretch, turn or blend it otherwise than the frame drawn straight, or put it
// between device pixels (a fractional ratio). A widget rendered through another painter brings
// that painter's transform and composition mode, which its own transform() does not show.
qreal one_to_one_ratio(const QPainter& painter, QPoint at) {
    const QTransform to_device = painter.deviceTransform();
    const qreal ratio = to_device.m11();
    const QPointF at_on_device = to_device.map(QPointF(at));
    const bool one_to_one = to_device.type() <= QTransform::TxScale && to_device.m22() == ratio &&
                            ratio >= 1 && ratio == std::floor(ratio) &&
                            at_on_device == QPointF(at_on_device.toPoint()) &&
                            painter.compositionMode() == QPainter::CompositionMode_SourceOver;
    return one_to_one ? ratio : 0;
}

// A picture larger than this would push the others, Fusion's own among them, out of Qt's
// picture cache at each repaint (a large box at a pixel ratio of 2 or more).
bool small_enough_to_keep(QSize size, qreal ratio) {
    const qint64 bytes = qint64(size.width() * ratio) * qint64(size.height() * ratio) * 4;
    return bytes <= qint64(QPixmapCache::cacheLimit()) * 1024 / 8;
}

} // namespace

void FrameCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                    QPainter* painter, const QWidget* widget) const {
    const qreal ratio = one_to_one_ratio(*painter, option->rect.topLeft());
    const QString key = ratio > 0 && small_enough_to_keep(option->rect.size(), ratio)
                            ? kept_frame_key(element, option, widget, painter->renderHints(), ratio)
                            : QString();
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
