/*
 * Draws a round lamp from a button's checked state and presents it to screen readers as a
 * read-only check box. The first lamp built installs the accessible factory for them all. After
 * that, toggled announces each change and asks for a repaint, while painting and the accessible
 * object both read isChecked() afresh and keep no copy.
 */
#include "platform/ui/qt/led_indicator.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>

#include "platform/ui/qt/readable.h"

namespace sb::ui {

namespace {

class LedAccessible : public QAccessibleWidget {
  public:
    explicit LedAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::CheckBox) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = static_cast<LedIndicator*>(widget())->isChecked();
        s.readOnly = true;
        s.focusable = false;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return static_cast<LedIndicator*>(widget())->isChecked() ? "on" : "off";
        return QAccessibleWidget::text(t);
    }
};

// The class name arrives as the meta-object spells it, namespace included; null leaves the object
// to Qt's other factories.
QAccessibleInterface* led_accessible_factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("sb::ui::LedIndicator") && object && object->isWidgetType())
        return new LedAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

LedIndicator::LedIndicator(QWidget* parent) : QAbstractButton(parent) {
    [[maybe_unused]] static const bool factory_installed = [] {
        QAccessible::installFactory(led_accessible_factory);
        return true;
    }();
    setCheckable(true);
    setFocusPolicy(Qt::NoFocus);
    // Clicks pass to the widget beneath, so the mouse can't toggle the lamp.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(this, &QAbstractButton::toggled, this, [this](bool) {
        QAccessible::State changed;
        // Marks which state changed, not its new value, so it is true when the lamp goes off too.
        changed.checked = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
        update();
    });
}

QSize LedIndicator::sizeHint() const {
    return {22, 22};
}

void LedIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Leaves 2 px on each side for the outline, half of whose 1.5 px falls outside the ellipse: a
    // 22 by 22 widget gets an 18 px lamp at (2, 2).
    const int side = std::min(width(), height()) - 4;
    const QRectF lamp((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    // The unlit lamp stands out from the window whatever its palette: on a dark one its green
    // was lost.
    const QColor window = palette().color(QPalette::Window);
    const QColor lit(40, 220, 60);
    const QColor dark = standing_out(QColor(30, 70, 35), window);
    QRadialGradient glow(lamp.center(), side / 2.0,
                         lamp.topLeft() + QPointF(side / 3.0, side / 3.0));
    glow.setColorAt(0, (isChecked() ? lit : dark).lighter(160));
    glow.setColorAt(1, isChecked() ? lit : dark);
    painter.setBrush(glow);
    painter.setPen(QPen(standing_out(Qt::darkGray, window), 1.5));
    painter.drawEllipse(lamp);
}

} // namespace sb::ui
