/*
 * Stands between a label and the layout around it. The label sits inside the holder without a
 * layout, so its requests for a new layout arrive here as events, and the holder passes one on
 * through updateGeometry only when the room needed has changed.
 */
#include "platform/ui/qt/label_holder.h"

#include <QEvent>
#include <QLayout>
#include <algorithm>

namespace sb::ui {

LabelHolder::LabelHolder(QLabel* label)
    : QWidget(label->parentWidget()), label_(label), widest_(label->sizeHint()) {
    // Read before setParent, which hides the label.
    const bool shown = !label->isHidden();
    setGeometry(label->geometry()); // where no layout places it
    // replaceWidget hands back the label's old layout item, which the caller must delete; it is
    // null if the layout did not hold the label.
    if (QLayout* layout = parentWidget() ? parentWidget()->layout() : nullptr)
        delete layout->replaceWidget(label, this);
    label->setParent(this);
    label->move(0, 0);
    if (shown)
        label->show();
}

QSize LabelHolder::sizeHint() const {
    return minimumSizeHint();
}

QSize LabelHolder::minimumSizeHint() const {
    return label_->wordWrap() ? label_->minimumSizeHint() : widest_;
}

bool LabelHolder::hasHeightForWidth() const {
    return label_->wordWrap();
}

int LabelHolder::heightForWidth(int width) const {
    return label_->wordWrap() ? label_->heightForWidth(width) : -1;
}

void LabelHolder::lay_out_if_needed() {
    if (label_->wordWrap()) {
        // Against the height the last text needed: the layout may have given the line more.
        const int needed = label_->heightForWidth(width());
        if (needed != text_height_) {
            text_height_ = needed;
            updateGeometry();
        }
        return;
    }
    const QSize needed = label_->sizeHint();
    // Width only grows, but height follows the text both ways: from 80 by 16, a text of 95 by 16
    // widens the place to 95, and a later one of 60 by 16 changes nothing.
    if (needed.width() > widest_.width() || needed.height() != widest_.height()) {
        widest_ = QSize(std::max(widest_.width(), needed.width()), needed.height());
        updateGeometry();
    }
}

bool LabelHolder::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::LayoutRequest: // the label's text or font changed
        lay_out_if_needed();
        return true;
    case QEvent::Show: // a text set while hidden asked nothing of anyone
        lay_out_if_needed();
        break;
    case QEvent::Resize:
        label_->resize(size());
        // Recorded for the new width, so that the next text is compared with the height needed at
        // this width and not at the old one.
        if (label_->wordWrap())
            text_height_ = label_->heightForWidth(width());
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

} // namespace sb::ui
