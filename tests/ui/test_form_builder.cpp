// The form builder against the layout file: what it refuses (each with its reason and line),
// and the panels a person meets, with every name, text, buddy and the tab order of the file.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <map>
#include <string>
#include <vector>

#include "panels_fixture.h"
#include "platform/ui/qt/form_builder.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/ui.h"
#include "state/shared_state.h"

namespace {

// Tests the form builder against the real layout file from two sides. The refusal tests damage the
// layout, or write a small form by hand, and compare the message that refusal_of() gets from
// build_form(). The panel tests load the panels and compare them with what widgets_in_file() reads
// from the same file with a plain XML reader, so the expected names, texts and order follow the
// file when it is edited. The patterns in kBrokenPieces do not: each must still match the layout.
QByteArray real_layout() {
    QFile file(SOURCEBENCH_LAYOUT);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The message of the refusal, or "" when the form was built.
std::string refusal_of(QByteArray form) {
    // QBuffer reads the array it is pointed at and makes no copy, which is why form is taken by
    // value and lives as long as the buffer.
    QBuffer buffer(&form);
    buffer.open(QIODevice::ReadOnly);
    try {
        sb::ui::build_form(buffer);
    } catch (const sb::ui::LoadError& error) {
        // Only a LoadError counts as a refusal; any other exception leaves this function and fails
        // the test.
        return error.what;
    }
    return "";
}

// One way to damage the layout, and the words the refusal must then contain.
struct BrokenPiece {
    // Shown in the trace of a failure, to tell which entry of the table it was.
    const char* name;
    const char* pattern; // replaced once in the real layout
    // Inserted as it stands: a backslash or a group number has no meaning here, unlike in the
    // pattern.
    const char* with;
    // A part of the message is enough; the line number before it is left out, so it may shift as
    // the layout is edited.
    const char* reason;
};

// Only the first match is replaced, so a pattern that occurs several times damages the first place
// in the file. The replacements keep the XML well formed, so that the builder's own checks are
// reached: the spacer entry, for one, closes the label's item after the spacer and opens a new
// item for the label. The exception is the last entry, whose [\s\S]* runs across line breaks to
// the end of the file and cuts it off.
const BrokenPiece kBrokenPieces[] = {
    {"widget class", R"(<widget class="QCheckBox" name="PANEL_AUTO_STEP">)",
     R"(<widget class="QRadioButton" name="PANEL_AUTO_STEP">)", "no widget class 'QRadioButton'"},
    {"layout class", R"(<layout class="QHBoxLayout" name="chart_actions_layout">)",
     R"(<layout class="QFormLayout" name="chart_actions_layout">)",
     "no layout class 'QFormLayout'"},
    {"misspelt property", R"(<property name="countsOf">)", R"(<property name="countOf">)",
     "no property 'countOf' on a sb::ui::CountVolts"},
    {"property of another class", R"(<property name="wordWrap">)", R"(<property name="wordWarp">)",
     "no property 'wordWarp' on a QLabel"},
    {"value of the wrong kind", R"(<property name="maxLength">\s*<number>63</number>)",
     R"(<property name="maxLength"><string>63</string>)", "takes a <number>, not a <string>"},
    {"form property of the wrong kind", R"(<property name="ctrlId">\s*<number>10</number>)",
     R"(<property name="ctrlId"><string>10</string>)", "takes a <number>, not a <string>"},
    {"value that is no number", R"(<number>256</number>)", R"(<number>2S6</number>)",
     "'2S6' is no whole number"},
    {"flag Qt does not have", R"(<set>Qt::TextSelectableByMouse</set>)",
     R"(<set>Qt::TextSelectableByMice</set>)", "has no value 'Qt::TextSelectableByMice'"},
    {"value the builder does not know", R"(<string>Voltmeter resource</string>)",
     R"(<font><bold>true</bold></font>)", "a <font>, a value the builder does not know"},
    {"two values", R"(<string>Voltmeter resource</string>)",
     R"(<string>Voltmeter resource</string><string>again</string>)", "more than one value"},
    {"property without a value", R"(<property name="wordWrap">\s*<bool>true</bool>)",
     R"(<property name="wordWrap">)", "without a value"},
    {"spacer", R"(<widget class="QLabel" name="label_ctrl_6">)",
     R"(<spacer name="gap"/></item><item row="9" column="0"><widget class="QLabel" name="label_ctrl_6">)",
     "<spacer> in an item of charts_layout"},
    {"tab stops", R"(<resources/>)", R"(<tabstops><tabstop>ctrl_6</tabstop></tabstops>)",
     "<tabstops> is not a part of a form"},
    {"attribute", R"(<item row="3" column="2">)",
     R"(<item row="3" column="2" alignment="Qt::AlignLeft">)", "attribute 'alignment'"},
    {"item without its place", R"(<item row="3" column="2">)", R"(<item row="3">)",
     "without its row and column"},
    {"row past any grid", R"(<item row="3" column="2">)", R"(<item row="100000" column="2">)",
     "row 100000 is outside"},
    {"buddy not on its panel", R"(<cstring>ctrl_6</cstring>)",
     R"(<cstring>PANEL_SETPOINT</cstring>)",
     "the buddy 'PANEL_SETPOINT' of label_ctrl_6 is not on its panel"},
    {"buddy of a widget that is no label", R"(<property name="sizeGripEnabled">)",
     R"(<property name="buddy"><cstring>PANEL_NOTICE</cstring></property><property name="sizeGripEnabled">)",
     "PANEL_STATUS_BAR is no label and can have no buddy"},
    {"ring item with more than a text", R"(<string>Ammeter</string>\s*</property>)",
     R"(<string>Ammeter</string></property><property name="icon"><string>a.png</string></property>)",
     "items take only a text"},
    {"two layouts in one widget", R"(</layout>\s*</widget>\s*</widget>\s*<customwidgets>)",
     R"(</layout><layout class="QGridLayout" name="more"/></widget></widget><customwidgets>)",
     "a second layout in CHARTS"},
    {"promoted class not ours", R"(<class>CountVolts</class>)", R"(<class>CountAmps</class>)",
     "no widget class 'CountAmps'"},
    {"text where an element belongs", R"(<resources/>)", R"(stray words<resources/>)",
     "text 'stray words' where an element belongs"},
    {"truncated", R"(<widget class="QWidget" name="CHARTS">[\s\S]*)",
     R"(<widget class="QWidget" name="CHARTS">)", "not a valid form"},
};

TEST(FormBuilder, EveryPieceItDoesNotKnowIsRefusedWithItsReasonAndLine) {
    const QString layout = QString::fromUtf8(real_layout());
    // The undamaged layout must build, or the refusals below could have a cause other than the
    // damage.
    ASSERT_EQ(refusal_of(layout.toUtf8()), "");
    for (const BrokenPiece& piece : kBrokenPieces) {
        SCOPED_TRACE(piece.name);
        const QRegularExpression pattern(piece.pattern);
        const QRegularExpressionMatch match = pattern.match(layout);
        // Without a match nothing would be damaged. The test stops here, so an edit of the layout
        // that outdates a pattern is noticed at once.
        ASSERT_TRUE(match.hasMatch());
        QString broken = layout;
        broken.replace(match.capturedStart(), match.capturedLength(), piece.with);
        const std::string refusal = refusal_of(broken.toUtf8());
        EXPECT_NE(refusal.find(piece.reason), std::string::npos) << refusal;
        // Searching backwards from position 0 can match only at 0, so this asks whether the
        // message starts with these words. The cut-off file must name a line too.
        EXPECT_EQ(refusal.rfind("not a valid form: line ", 0), 0u) << refusal;
    }
}

TEST(FormBuilder, TheLineNamedIsTheLineOfTheFault) {
    const QByteArray form = "<ui version=\"4.0\">\n"
                            " <widget class=\"QWidget\" name=\"top\">\n"
                            "  <layout class=\"QGridLayout\" name=\"grid\">\n"
                            "   <item row=\"0\" column=\"0\">\n"
                            "    <widget class=\"QDial\" name=\"knob\"/>\n"
                            "   </item>\n"
                            "  </layout>\n"
                            " </widget>\n"
                            "</ui>\n";
    // The whole message is compared, so a line counted from 0, or taken at the end of the
    // enclosing item, would fail.
    EXPECT_EQ(refusal_of(form), "not a valid form: line 5: no widget class 'QDial'");
}

TEST(FormBuilder, AFormNestedPastAnyPanelIsRefusedNotFollowedDown) {
    QByteArray form = "<ui version=\"4.0\">";
    // None of the 5000 elements is closed, so the form is also broken at its end. The message
    // about nesting shows that the builder gave up on the way down, before it got there.
    for (int i = 0; i < 5000; ++i)
        form += "<widget class=\"QWidget\" name=\"w\">";
    const std::string refusal = refusal_of(form);
    EXPECT_NE(refusal.find("nested deeper than"), std::string::npos) << refusal;
}

// What a person meets, read from the file here with nothing but the XML: each widget's texts
// and buddy, and the order in which the widgets appear.
struct FileWidget {
    // Empty for the outermost widget; a panel has its own name here, and so has everything inside
    // it.
    std::string panel;
    // As written in the file, so a promoted widget has its promoted class here and not the Qt
    // class beneath it.
    std::string class_name;
    // A property the file does not give has no entry, which the test reads as an empty text.
    std::map<std::string, std::string> texts; // text, title, windowTitle, accessibleName, buddy
};

// A list in the order of the file and not a map by name, because the tab test takes its expected
// order from it.
std::vector<std::pair<std::string, FileWidget>> widgets_in_file() {
    const QByteArray layout = real_layout();
    QXmlStreamReader xml(layout);
    std::vector<std::pair<std::string, FileWidget>> widgets;
    // The widgets now open, innermost last, so that a property goes to the widget it stands in.
    // They are indices because push_back may move the elements and leave pointers dangling.
    std::vector<std::size_t> open;
    std::string panel;
    std::string property;
    int depth = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("widget")) {
            ++depth;
            const std::string name = xml.attributes().value("name").toString().toStdString();
            // The outermost widget has depth 1 and the panels depth 2. PANEL sets the name at
            // depth 2, a field inside it at depth 3 or more keeps it, and CHARTS replaces it when
            // it opens.
            if (depth == 2)
                panel = name;
            widgets.push_back(
                {name, {panel, xml.attributes().value("class").toString().toStdString(), {}}});
            open.push_back(widgets.size() - 1);
        } else if (xml.isEndElement() && xml.name() == QLatin1String("widget")) {
            --depth;
            open.pop_back();
        } else if (xml.isStartElement() && xml.name() == QLatin1String("property")) {
            // Kept until the value's own element comes, since the name and the value are read in
            // different turns of the loop.
            property = xml.attributes().value("name").toString().toStdString();
        } else if (xml.isStartElement() && xml.name() == QLatin1String("item")) {
            property.clear(); // a ring's items are no texts of the ring itself
        } else if (xml.isStartElement() && !open.empty() && !property.empty() &&
                   (xml.name() == QLatin1String("string") ||
                    xml.name() == QLatin1String("cstring"))) {
            // Reads on to the end of the element, so the loop does not meet that end tag itself.
            const std::string value = xml.readElementText().toStdString();
            if (property == "text" || property == "title" || property == "windowTitle" ||
                property == "accessibleName" || property == "buddy")
                widgets[open.back()].second.texts[property] = value;
            property.clear();
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return widgets;
}

class BuiltPanels : public sb::test::BothPanelsTest {
  public:
    void SetUp() override {
        // Comes first, as it loads the two panels whose handles are used below.
        BothPanelsTest::SetUp();
        // The keys are the panels' names in the file, by which found() looks up a window. A
        // further panel in the file needs its entry here, or at() throws.
        windows_["PANEL"] = sb::ui::panel_window(main_);
        windows_["CHARTS"] = sb::ui::panel_window(charts_);
    }
    // The window itself is also a widget of the file, but findChild() searches only below it, so
    // its own name is compared first. Null when the panel has no widget of that name.
    QWidget* found(const FileWidget& in_file, const std::string& name) {
        QWidget* window = windows_.at(in_file.panel);
        if (window->objectName().toStdString() == name)
            return window;
        return window->findChild<QWidget*>(QString::fromStdString(name));
    }
    std::map<std::string, QWidget*> windows_;
};

TEST_F(BuiltPanels, EveryWidgetHasTheNameTextsAndBuddyOfTheFileOnItsOwnPanel) {
    for (const auto& [name, in_file] : widgets_in_file()) {
        if (in_file.panel.empty())
            continue; // the form's holder, never shown
        SCOPED_TRACE(name);
        QWidget* built = found(in_file, name);
        ASSERT_NE(built, nullptr);
        // Gives an empty text for what the file leaves out, so a widget that has a text the file
        // does not mention fails as well.
        const auto text = [&](const char* key) {
            const auto it = in_file.texts.find(key);
            return it == in_file.texts.end() ? std::string() : it->second;
        };
        EXPECT_EQ(built->accessibleName().toStdString(), text("accessibleName"));
        // The cast also accepts classes derived from QLabel. Comparing the file's class leaves out
        // promoted labels, which are not held to the text in the file.
        if (auto* label = qobject_cast<QLabel*>(built); label && in_file.class_name == "QLabel") {
            EXPECT_EQ(label->text().toStdString(), text("text"));
            if (const std::string buddy = text("buddy"); !buddy.empty()) {
                ASSERT_NE(label->buddy(), nullptr);
                EXPECT_EQ(label->buddy()->objectName().toStdString(), buddy);
                // The name alone would also fit a widget on the other panel.
                EXPECT_EQ(label->buddy()->window(), label->window());
            } else {
                EXPECT_EQ(label->buddy(), nullptr);
            }
        }
        // No class is compared here: check boxes and push buttons alike must show the file's text.
        if (auto* button = qobject_cast<QAbstractButton*>(built)) {
            EXPECT_EQ(button->text().toStdString(), text("text"));
        }
        if (auto* group = qobject_cast<QGroupBox*>(built)) {
            EXPECT_EQ(group->title().toStdString(), text("title"));
        }
        if (built->isWindow()) {
            EXPECT_EQ(built->windowTitle().toStdString(), text("windowTitle"));
        }
        if (auto* edit = qobject_cast<QLineEdit*>(built);
            edit && in_file.class_name == "QLineEdit") {
            EXPECT_EQ(edit->text().toStdString(), text("text"));
        }
    }
}

TEST_F(BuiltPanels, TabGoesThroughTheFieldsInTheOrderOfTheFile) {
    std::map<std::string, std::vector<std::string>> expected;
    for (const auto& [name, in_file] : widgets_in_file()) {
        // The holder and the panels' own windows are no stops for Tab.
        if (in_file.panel.empty() || name == in_file.panel)
            continue;
        QWidget* built = found(in_file, name);
        ASSERT_NE(built, nullptr) << name;
        // Tab passes over a disabled widget. Asking relative to the window leaves the state of the
        // window itself out of it.
        if ((built->focusPolicy() & Qt::TabFocus) && built->isEnabledTo(built->window()))
            expected[in_file.panel].push_back(name);
    }
    for (const auto& [panel, window] : windows_) {
        SCOPED_TRACE(panel);
        std::vector<std::string> chain;
        // The focus chain is a ring through all widgets of the window, those without focus
        // included, so the walk ends when it is back at the window. Names starting with qt_ belong
        // to parts Qt makes itself, such as the edit inside a spin box, which the file does not
        // list.
        for (QWidget* at = window->nextInFocusChain(); at != window; at = at->nextInFocusChain())
            if ((at->focusPolicy() & Qt::TabFocus) && at->isEnabledTo(window) &&
                !at->objectName().startsWith("qt_"))
                chain.push_back(at->objectName().toStdString());
        EXPECT_EQ(chain, expected[panel]);
        // Two empty lists would be equal too; this makes sure that there was an order to compare.
        EXPECT_GT(chain.size(), 3u);
    }
}

} // namespace
