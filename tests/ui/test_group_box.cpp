// A group box leaves its title out of repaints that do not reach it: whatever part of the box is
// repainted must look as the box drawn whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBackingStore>
#include <QGridLayout>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <cctype>
#include <memory>
#include <string>

#include "image_difference.h"
#include "platform/ui/qt/frame_cache_style.h"
#include "platform/ui/qt/ui_widgets.h"

namespace {

struct Part {
    const char* name;
    QRect (*in_box)(const QRect& title, const QWidget& field);
    const char* later_title = nullptr; // given to the box once it has been painted
};

const Part kParts[] = {
    {"the whole box",
     [](const QRect&, const QWidget& field) { return field.parentWidget()->rect(); }},
    {"the title", [](const QRect& title, const QWidget&) { return title; }},
    {"a corner of the title",
     [](const QRect& title, const QWidget&) { return QRect(title.topLeft(), QSize(6, 6)); }},
    {"the title's last letter",
     [](const QRect& title, const QWidget&) {
         return QRect(title.right() - 4, title.top(), 5, title.height());
     }},
    {"a field inside", [](const QRect&, const QWidget& field) { return field.geometry(); }},
    {"the bottom edge",
     [](const QRect&, const QWidget& field) {
         const QRect box = field.parentWidget()->rect();
         return QRect(box.left(), box.bottom() - 5, box.width(), 6);
     }},
    {"a longer title's last letter",
     [](const QRect& title, const QWidget&) {
         return QRect(title.right() - 4, title.top(), 5, title.height());
     },
     "Sweep settings and progress"},
};

// A window with one box holding a label and a field, as the panels' boxes do.
struct BoxWindow {
    explicit BoxWindow(QGroupBox* box_in_it) : box(box_in_it) {
        box->setParent(&window);
        box->setTitle("Sweep settings");
        auto* grid = new QGridLayout(box);
        grid->addWidget(new QLabel("Start:"), 0, 0);
        field = new QLineEdit("262144");
        field->setFocusPolicy(Qt::NoFocus); // the same frame in both windows, active or not
        grid->addWidget(field, 0, 1);
        (new QGridLayout(&window))->addWidget(box);
        window.resize(320, 120);
        window.show();
    }
    QWidget window;
    QGroupBox* box;
    QLineEdit* field = nullptr;
};

class GroupBoxRepaintTest : public ::testing::TestWithParam<Part> {};

// Ours in the application's own style (which keeps frames as pictures), Qt's box and what it
// holds in plain Fusion.
TEST_P(GroupBoxRepaintTest, APartRepaintedLooksAsTheWholeBox) {
    sb::ui::install_frame_cache_style();
    static const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    BoxWindow ours(new sb::ui::PanelGroupBox);
    BoxWindow qts(new QGroupBox);
    qts.box->setStyle(fusion.get());
    for (QWidget* inside : qts.box->findChildren<QWidget*>())
        inside->setStyle(fusion.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ours.window));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&qts.window));
    QCoreApplication::processEvents();
    if (GetParam().later_title) {
        ours.box->setTitle(GetParam().later_title);
        qts.box->setTitle(GetParam().later_title);
        QCoreApplication::processEvents();
    }
    auto* shown = static_cast<QImage*>(ours.window.backingStore()->paintDevice());
    ASSERT_EQ(shown->devicePixelRatio(), 1.0);
    const QImage whole = qts.window.grab().toImage().convertToFormat(shown->format());

    QStyleOptionGroupBox option;
    option.initFrom(ours.box);
    option.text = ours.box->title();
    option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    const QRect title = ours.box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                          QStyle::SC_GroupBoxLabel, ours.box);
    ASSERT_FALSE(title.isEmpty());
    const QRect part = GetParam().in_box(title, *ours.field);
    const QRect in_window = part.translated(ours.box->pos()) & ours.window.rect();
    // Spoil that part of what the window shows, so that only what the repaint draws is there.
    {
        QPainter spoil(shown);
        spoil.fillRect(in_window, Qt::magenta);
    }
    ours.box->repaint(part);
    // A kept picture blended on rounds at most one level away from the frame drawn straight.
    EXPECT_LE(sb::test::largest_difference(shown->copy(in_window), whole.copy(in_window)), 1)
        << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Parts, GroupBoxRepaintTest, ::testing::ValuesIn(kParts),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

} // namespace
