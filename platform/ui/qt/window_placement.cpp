#include "platform/ui/qt/window_placement.h"

#include <QAbstractSpinBox>
#include <QGuiApplication>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>

namespace sb::ui {

namespace {

// QLineEdit keeps this much room between its contents rectangle and the text, on each side,
// and one pixel for the cursor after the text.
constexpr int kLineEditTextMargin = 2;
constexpr int kCursorWidth = 1;
constexpr int kWindowGap = 8;
// A window manager tells the size of its decorations only once the window is mapped.
constexpr std::chrono::milliseconds kFrameKnownAfter{300};
constexpr char kFormGeometryProperty[] = "formGeometry";
constexpr char kWidestTextProperty[] = "widestText";

void fit_fields_to_text(QWidget* window) {
    window->ensurePolished(); // the style's fonts and margins, which the sizes below depend on
    for (QLineEdit* edit : window->findChildren<QLineEdit*>()) {
        if (qobject_cast<QAbstractSpinBox*>(edit->parentWidget()))
            continue; // a spin box makes room for its range itself
        int needed = line_edit_width_for(edit, edit->text());
        const QString widest = edit->property(kWidestTextProperty).toString();
        if (!widest.isEmpty())
            needed = std::max(needed, line_edit_width_for(edit, widest));
        if (needed > edit->minimumWidth())
            edit->setMinimumWidth(needed);
    }
    // Layouts of a window never shown pass no size change upwards: bring them up to date,
    // deepest first.
    QList<QWidget*> inner = window->findChildren<QWidget*>();
    for (auto it = inner.rbegin(); it != inner.rend(); ++it)
        (*it)->updateGeometry();
    for (auto it = inner.rbegin(); it != inner.rend(); ++it)
        if ((*it)->layout())
            (*it)->layout()->activate();
    if (QLayout* layout = window->layout()) {
        layout->invalidate();
        layout->activate();
    }
}

// Where the layout file put the window, kept from before its first placement.
QRect form_geometry(QWidget* window) {
    const QVariant kept = window->property(kFormGeometryProperty);
    if (kept.isValid())
        return kept.toRect();
    window->setProperty(kFormGeometryProperty, window->geometry());
    return window->geometry();
}

struct Placement {
    QWidget* window;
    QRect form;
    QSize minimum;
    QSize frame; // decorations; zero until the window manager has told them
    int width = 0;
};

Placement placement_of(QWidget* window) {
    Placement p{window, form_geometry(window),
                window->minimumSizeHint().expandedTo(window->minimumSize()),
                window->frameGeometry().size() - window->geometry().size()};
    p.width = std::max(p.form.width(), p.minimum.width());
    return p;
}

int clamp_to_room(int wanted, int minimum, int room) {
    return std::max(minimum, std::min(wanted, room));
}

void place_all(std::vector<QWidget*> windows) {
    if (windows.empty())
        return;
    QScreen* screen = windows.back()->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();

    std::vector<Placement> row;
    for (QWidget* window : windows)
        row.push_back(placement_of(window));
    std::sort(row.begin(), row.end(),
              [](const Placement& a, const Placement& b) { return a.form.x() < b.form.x(); });

    // Decorations can leave a pixel or two too few for the gap: the gap gives way first.
    const int gaps = static_cast<int>(row.size() - 1);
    int wanted = 0;
    int least = 0;
    for (Placement& p : row) {
        p.width = clamp_to_room(p.width, p.minimum.width(), area.width() - p.frame.width());
        wanted += p.width + p.frame.width();
        least += p.minimum.width() + p.frame.width();
    }
    const bool side_by_side = least <= area.width();
    const int gap = gaps == 0 || !side_by_side
                        ? kWindowGap
                        : std::min(kWindowGap, (area.width() - least) / gaps);
    wanted += gap * gaps;
    least += gap * gaps;
    if (side_by_side && wanted > area.width()) {
        // Each gives up width in proportion to what it can spare.
        const long long excess = wanted - area.width();
        const long long spare = wanted - least;
        long long given = 0;
        for (std::size_t i = 0; i < row.size(); ++i) {
            Placement& p = row[i];
            const long long share = i + 1 == row.size()
                                        ? excess - given
                                        : excess * (p.width - p.minimum.width()) / spare;
            p.width -= static_cast<int>(share);
            given += share;
        }
    }
    if (!side_by_side) {
        // At their least width, the first wholly on the screen at its left edge; each other
        // beside it where most of it still shows (the panel's controls stay uncovered), else at
        // the right edge.
        for (Placement& p : row)
            p.width = p.minimum.width();
    }

    int x = area.left();
    for (std::size_t i = 0; i < row.size(); ++i) {
        Placement& p = row[i];
        const int outer_width = p.width + p.frame.width();
        const bool beside = side_by_side || i == 0 || 2 * (area.right() + 1 - x) >= outer_width;
        const int left = beside ? x : std::max(area.left(), area.right() + 1 - outer_width);
        x = left + outer_width + (side_by_side ? gap : 0);
        const int height =
            clamp_to_room(p.form.height(), p.minimum.height(), area.height() - p.frame.height());
        const int top =
            std::clamp(p.form.y(), area.top(),
                       std::max(area.top(), area.bottom() + 1 - height - p.frame.height()));
        p.window->resize(p.width, height);
        p.window->move(left, top); // a top-level window's position is its frame's
    }
}

// Every window placed so far: a later look places them all together, never one alone.
std::vector<QPointer<QWidget>>& placed_windows() {
    static std::vector<QPointer<QWidget>> windows;
    return windows;
}

bool spills_over_screen(const QWidget* window) {
    const QScreen* screen = window->screen();
    return screen && !screen->availableGeometry().contains(window->frameGeometry());
}

} // namespace

int line_edit_width_for(const QLineEdit* edit, const QString& text) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    // Any width will do: what counts is how much of it the frame takes.
    option.rect = QRect(0, 0, 1000, edit->sizeHint().height());
    option.lineWidth = edit->hasFrame()
                           ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                           : 0;
    option.features = QStyleOptionFrame::None;
    const QRect contents =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const QMargins margins = edit->textMargins();
    return edit->fontMetrics().horizontalAdvance(text) + kCursorWidth + 2 * kLineEditTextMargin +
           (option.rect.width() - contents.width()) + margins.left() + margins.right();
}

void place_panel_window(QWidget* window, const std::vector<QWidget*>& shown) {
    fit_fields_to_text(window);
    std::vector<QWidget*> windows = shown;
    windows.push_back(window);
    place_all(windows);

    auto& placed = placed_windows();
    std::erase_if(placed, [](const QPointer<QWidget>& w) { return w.isNull(); });
    for (QWidget* w : windows)
        if (std::find(placed.begin(), placed.end(), w) == placed.end())
            placed.emplace_back(w);

    // Once a window manager has told its decorations, place again if they took a window over
    // the edge or onto another: all windows shown by then, not only those of this call, or an
    // earlier look would pull its window back onto a later one.
    QTimer::singleShot(kFrameKnownAfter, window, [] {
        std::vector<QWidget*> alive;
        for (const QPointer<QWidget>& w : placed_windows())
            if (w && w->isVisible())
                alive.push_back(w);
        bool misplaced = false;
        for (std::size_t i = 0; i < alive.size(); ++i) {
            misplaced = misplaced || spills_over_screen(alive[i]);
            for (std::size_t j = i + 1; j < alive.size(); ++j)
                misplaced =
                    misplaced || alive[i]->frameGeometry().intersects(alive[j]->frameGeometry());
        }
        if (misplaced)
            place_all(alive);
    });
}

} // namespace sb::ui
