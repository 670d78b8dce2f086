#include "platform/ui/qt/frame_cache_style.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleFactory>
#include <QStyleOption>
#include <cmath>

namespace sb::ui {

FrameCacheStyle::FrameCacheStyle(QStyle* base) : QProxyStyle(base) {}

void FrameCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                    QPainter* painter, const QWidget* widget) const {
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    const qreal ratio = painter->device()->devicePixelRatio();
    // A scaled or rotated painter would stretch the kept picture, and at a fractional pixel
    // ratio a field can sit between device pixels, where a picture would snap to one of them.
    if (element != PE_FrameLineEdit || !frame || option->rect.isEmpty() ||
        painter->transform().type() > QTransform::TxTranslate || ratio != std::floor(ratio)) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const QString key = QStringLiteral("sb-line-edit-frame-%1x%2-%3-%4-%5-%6-%7")
                            .arg(option->rect.width())
                            .arg(option->rect.height())
                            .arg(static_cast<uint>(option->state))
                            .arg(frame->lineWidth)
                            .arg(static_cast<uint>(frame->features))
                            .arg(option->palette.cacheKey())
                            .arg(ratio);
    QPixmap picture;
    if (!QPixmapCache::find(key, &picture)) {
        picture = QPixmap(option->rect.size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QStyleOptionFrame at_origin = *frame;
        at_origin.rect.moveTopLeft(QPoint(0, 0));
        QPainter picture_painter(&picture);
        QProxyStyle::drawPrimitive(element, &at_origin, &picture_painter, widget);
        picture_painter.end();
        QPixmapCache::insert(key, picture);
    }
    painter->drawPixmap(option->rect.topLeft(), picture);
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
