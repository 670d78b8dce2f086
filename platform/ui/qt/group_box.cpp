/*
 * Paints a group box without its title when the repainted region does not touch the title. Each
 * paint asks for the title's reach, which is measured once and kept until the box's size, font,
 * style or layout direction changes, or until the style option differs in a way that moves the
 * title.
 */
#include "platform/ui/qt/group_box.h"

#include <QEvent>
#include <QPaintEvent>
#include <QStyle>
#include <QStylePainter>

namespace sb::ui {

QRect PanelGroupBox::title_reach(const QStyleOptionGroupBox& option) {
    constexpr auto kCheckBox = QStyle::SC_GroupBoxCheckBox;
    if (title_reach_.isNull() || title_reach_of_.text != option.text ||
        title_reach_of_.textAlignment != option.textAlignment ||
        title_reach_of_.features != option.features ||
        (title_reach_of_.subControls & kCheckBox) != (option.subControls & kCheckBox)) {
        // The focus frame and the glyphs' overhang reach a little past the title's rectangle.
        constexpr int kReach = 4;
        // The union covers title and check box together. With the margin, a title at (10, 0) of 80
        // by 16 gives a reach at (6, -4) of 88 by 24.
        const QRect title =
            style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this) |
            style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxCheckBox,
                                    this);
        title_reach_ = title.adjusted(-kReach, -kReach, kReach, kReach);
        title_reach_of_ = option;
    }
    return title_reach_;
}

void PanelGroupBox::paintEvent(QPaintEvent* event) {
    QStylePainter painter(this);
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    // Clears only the title's parts; the frame is still drawn, as the region may cross it.
    if (!event->region().intersects(title_reach(option)))
        option.subControls &= ~(QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxCheckBox);
    painter.drawComplexControl(QStyle::CC_GroupBox, option);
}

void PanelGroupBox::resizeEvent(QResizeEvent* event) {
    // The title's place can depend on the box's width, as with a centred title.
    title_reach_ = QRect();
    QGroupBox::resizeEvent(event);
}

void PanelGroupBox::changeEvent(QEvent* event) {
    // A null rectangle is measured again at the next paint.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::LayoutDirectionChange)
        title_reach_ = QRect();
    QGroupBox::changeEvent(event);
}

} // namespace sb::ui
