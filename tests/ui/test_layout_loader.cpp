// The layout loader against the layout file: what it refuses (each with its reason, and the line
// where the file has one), and the panels a person meets, with every name, text, buddy and the
// tab order of the file.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/callback_table.h"
#include "panels_fixture.h"
#include "platform/ui/qt/layout_loader.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/ui.h"
#include "state/control_map.h"
#include "state/shared_state.h"

namespace {

// The bytes are read anew at each call from the path fixed at build time. A file that does not
// open is recorded with EXPECT, because ASSERT cannot be used in a function that returns a value;
// the caller then gets an empty array.
QByteArray real_layout() {
    QFile file(SOURCEBENCH_LAYOUT);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The message of the refusal of the form, or "" when both panels were built with the
// program's own rules.
std::string refusal_of(const QByteArray& form) {
    // Each call writes its form into a folder of its own, which is removed when the function
    // returns, so one broken form cannot be mistaken for the next.
    QTemporaryDir dir;
    QFile file(dir.filePath("varnel.uir"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(form);
    // The loader opens the file by its path, so the bytes must have left this object's buffer
    // first; otherwise it could read a form that is cut short.
    file.close();
    const sb::ui::LoadRules rules{kCallbackTable, kCallbackTableSize, kRequiredControls,
                                  kRequiredControlsSize};
    const std::string path = file.fileName().toStdString();
    try {
        // The panels are loaded in this order and the first refusal ends the loop. A fault that
        // belongs to CHARTS is therefore reported once PANEL has been accepted.
        for (int resource : {PANEL, CHARTS}) {
            sb::ui::LoadedPanel loaded = sb::ui::load_layout(path.c_str(), resource, rules);
            // The loaded window belongs to the caller. It is deleted before the next load, so that
            // no widgets of one form are left for the next.
            delete loaded.window;
        }
    } catch (const sb::ui::LoadError& error) {
        return error.what;
    }
    // The empty string is the sign of success, so a refusal with an empty message would look like
    // an accepted form.
    return "";
}

// One edit that breaks the layout. The pattern is searched in the intact file, the replacement
// goes in as literal text, and the reason must match the whole message, which is why literal
// parentheses in it are escaped.
struct BrokenPiece {
    const char* name;
    const char* pattern; // replaced once in the real layout
    const char* with;
    const char* reason; // a regular expression; @ stands for the line of the replaced piece
};

// What Qt's loader would pass over in silence or not survive, and what the program cannot run
// without.
const BrokenPiece kBrokenPieces[] = {
    {"widget class nobody makes", R"(<widget class="QCheckBox" name="PANEL_AUTO_STEP">)",
     R"(<widget class="QCheckButton" name="PANEL_AUTO_STEP">)",
     "not a valid form: line @: no widget class 'QCheckButton'"},
    {"layout class nobody makes", R"(<layout class="QHBoxLayout" name="chart_actions_layout">)",
     R"(<layout class="QHBoxLayot" name="chart_actions_layout">)",
     "not a valid form: line @: no layout class 'QHBoxLayot'"},
    {"row past any grid", R"(<item row="3" column="2">)", R"(<item row="100000" column="2">)",
     "not a valid form: line @: row 100000 is outside 0 to 255"},
    {"span of none", R"(<item row="3" column="2">)", R"(<item row="3" column="2" colspan="0">)",
     "not a valid form: line @: colspan 0 is outside 1 to 255"},
    {"truncated", R"(<widget class="QWidget" name="CHARTS"( native="true")?>[\s\S]*)",
     R"(<widget class="QWidget" name="CHARTS">)", "not a valid form: line \\d+: .+"},
    {"another root", R"(<ui version="4.0">[\s\S]*)", R"(<html/>)",
     "not a valid form: the root element is <html>, not <ui>"},
    {"control ID twice",
     R"(name="PANEL_COMMAND">\s*<property name="ctrlId"( stdset="0")?>\s*<number>9</number>)",
     R"(name="PANEL_COMMAND"><property name="ctrlId"><number>8</number>)",
     "control ID 8 appears twice on panel 1 \\(PANEL_VOLT_ADDR and PANEL_COMMAND\\)"},
    {"callback bound twice", R"(<string>btn_readV_call</string>)",
     R"(<string>btn_sendV_call</string>)",
     "callback 'btn_sendV_call' is bound twice \\(ctrl_17 and ctrl_18\\)"},
    {"callback bound to none", R"(<string>btn_clear_call</string>)", R"(<string></string>)",
     "callback 'btn_clear_call' is bound to no control"},
    {"control of the wrong kind", R"(<widget class="QSpinBox" name="PANEL_STEP">)",
     R"(<widget class="QLineEdit" name="PANEL_STEP">)",
     "panel PANEL: PANEL_STEP \\(control 13\\) is a text field, where the program needs a "
     "number field"},
    {"missing chart", R"(<widget class="sb::ui::StripChart" name="CHARTS_VOLTAGE">)",
     R"(<widget class="QLabel" name="CHARTS_VOLTAGE">)",
     "panel CHARTS: CHARTS_VOLTAGE \\(control 3\\) is a message, where the program needs a strip "
     "chart"},
    {"count field gone", R"(<string>PANEL_START</string>)", R"(<string>PANEL_BEGIN</string>)",
     "volts .+ name no count field and scale"},
};

// Each row breaks a fresh copy of the intact layout, so the faults never add up and each refusal
// belongs to its own edit.
TEST(LayoutLoader, WhatTheProgramCannotRunWithIsRefusedWithItsReason) {
    const QString layout = QString::fromUtf8(real_layout());
    // The untouched layout has to load first. Were it refused, every refusal below could come from
    // the layout itself instead of from the edit.
    ASSERT_EQ(refusal_of(layout.toUtf8()), "");
    for (const BrokenPiece& piece : kBrokenPieces) {
        SCOPED_TRACE(piece.name);
        const QRegularExpression pattern(piece.pattern);
        const QRegularExpressionMatch match = pattern.match(layout);
        // A pattern that no longer occurs in the layout stops the test here, since the form would
        // otherwise go to the loader unbroken.
        ASSERT_TRUE(match.hasMatch());
        QString broken = layout;
        // Replacing by position touches the first match alone, and the new text is inserted as it
        // stands, with no back-references read into it.
        broken.replace(match.capturedStart(), match.capturedLength(), piece.with);
        const std::string refusal = refusal_of(broken.toUtf8());
        // The newlines before the match plus one: a match on the first line has 0 before it and
        // gives 1. The number still holds in the broken text, because nothing in front of the
        // match changes.
        const int line = layout.left(match.capturedStart()).count('\n') + 1;
        const std::string reason =
            QString(piece.reason).replace("@", QString::number(line)).toStdString();
        // regex_match demands the whole message, so extra words before or after the reason fail
        // too. The row for the truncated form ends in .+ because the wording there is left open.
        EXPECT_TRUE(std::regex_match(refusal, std::regex(reason))) << refusal;
    }
}

// Designer writes an image's path relative to the form; the program may be started from any
// folder and find the form beside itself or installed.
TEST(LayoutLoader, AnImageNamedRelativeToTheFileIsTakenFromBesideIt) {
    QTemporaryDir dir;
    // The unusual size is the mark by which the picture is recognised on the label below.
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(dir.filePath("bench.png")));
    QString layout = QString::fromUtf8(real_layout());
    // After its text, which would clear the picture.
    const QRegularExpression text_of_label(
        R"((name="label_PANEL_COM_PORT">\s*<property name="text">\s*<string>[^<]*</string>\s*</property>))");
    const QRegularExpressionMatch match = text_of_label.match(layout);
    // The match runs from the label's name to the end of its text property. Its end is the place
    // where the new property goes.
    ASSERT_TRUE(match.hasMatch());
    layout.insert(match.capturedEnd(),
                  R"(<property name="pixmap"><pixmap>bench.png</pixmap></property>)");
    QFile file(dir.filePath("varnel.uir"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(layout.toUtf8());
    file.close();
    // If the tests ran in the image's own folder, a path resolved against the current folder would
    // pass as well and the test would prove nothing.
    ASSERT_NE(QDir::currentPath(), dir.path());
    const sb::ui::LoadRules rules{kCallbackTable, kCallbackTableSize, kRequiredControls,
                                  kRequiredControlsSize};
    sb::ui::LoadedPanel loaded =
        sb::ui::load_layout(file.fileName().toStdString().c_str(), PANEL, rules);
    auto* shown = loaded.window->findChild<QLabel*>("label_PANEL_COM_PORT");
    ASSERT_NE(shown, nullptr);
    // An image that was not found would leave an empty pixmap of size 0 by 0.
    EXPECT_EQ(shown->pixmap().size(), QSize(8, 8));
    delete loaded.window;
}

TEST(LayoutLoader, TheLineNamedIsTheLineOfTheFault) {
    const QByteArray form = "<ui version=\"4.0\">\n"
                            " <widget class=\"QWidget\" name=\"top\">\n"
                            "  <layout class=\"QGridLayout\" name=\"grid\">\n"
                            "   <item row=\"0\" column=\"0\">\n"
                            "    <widget class=\"QDail\" name=\"knob\"/>\n"
                            "   </item>\n"
                            "  </layout>\n"
                            " </widget>\n"
                            "</ui>\n";
    EXPECT_EQ(refusal_of(form), "not a valid form: line 5: no widget class 'QDail'");
}

// The 5000 widgets are opened and never closed, so the form has two faults; the depth must be the
// one reported, before the missing end tags are reached. Only part of the message is looked for,
// which leaves the limit itself free to change.
TEST(LayoutLoader, AFormNestedPastAnyPanelIsRefusedNotFollowedDown) {
    QByteArray form = "<ui version=\"4.0\">";
    for (int i = 0; i < 5000; ++i)
        form += "<widget class=\"QWidget\" name=\"w\">";
    const std::string refusal = refusal_of(form);
    EXPECT_NE(refusal.find("nested deeper than"), std::string::npos) << refusal;
}

// What a person meets, read from the file here with nothing but the XML: each widget's texts
// and buddy, and the order in which the widgets appear.
struct FileWidget {
    // The name of the second-level widget around this one. A panel's own entry carries its own
    // name here, and the form's outermost widget has an empty string.
    std::string panel;
    // The class as the file writes it. The tests use it to tell a plain QLabel or QLineEdit from a
    // class derived from it, which a qobject_cast would accept too.
    std::string class_name;
    std::map<std::string, std::string> texts; // text, title, windowTitle, accessibleName, buddy
};

// Walks the XML once and returns the widgets in document order, which the tab order test relies
// on. Texts are attached to the innermost widget that is open when they are read.
std::vector<std::pair<std::string, FileWidget>> widgets_in_file() {
    const QByteArray layout = real_layout();
    QXmlStreamReader xml(layout);
    std::vector<std::pair<std::string, FileWidget>> widgets;
    // The widgets now open, innermost last, kept as indices because the vector they point into may
    // move its elements as it grows.
    std::vector<std::size_t> open;
    std::string panel;
    // The property whose value is awaited. While it is empty, a string element is passed over.
    std::string property;
    int depth = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("widget")) {
            ++depth;
            const std::string name = xml.attributes().value("name").toString().toStdString();
            // The outermost widget has depth 1 and the panels depth 2; controls lie at 3 or
            // deeper. The name is set before the entry is added, so a panel's own entry already
            // has it.
            if (depth == 2)
                panel = name;
            widgets.push_back(
                {name, {panel, xml.attributes().value("class").toString().toStdString(), {}}});
            open.push_back(widgets.size() - 1);
        } else if (xml.isEndElement() && xml.name() == QLatin1String("widget")) {
            --depth;
            open.pop_back();
        } else if (xml.isStartElement() && xml.name() == QLatin1String("property")) {
            property = xml.attributes().value("name").toString().toStdString();
        } else if (xml.isStartElement() && xml.name() == QLatin1String("item")) {
            property.clear(); // a ring's items are no texts of the ring itself
        } else if (xml.isStartElement() && !open.empty() && !property.empty() &&
                   (xml.name() == QLatin1String("string") ||
                    xml.name() == QLatin1String("cstring"))) {
            // This reads up to and including the element's end tag, so the loop never sees that
            // end. Clearing the property afterwards makes one property give one text at most.
            const std::string value = xml.readElementText().toStdString();
            if (property == "text" || property == "title" || property == "windowTitle" ||
                property == "accessibleName" || property == "buddy")
                widgets[open.back()].second.texts[property] = value;
            property.clear();
        }
    }
    // The loop also ends at a syntax error, which would leave a short list that looks complete;
    // this check tells the two apart.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return widgets;
}

// Adds to the two built panels a lookup by the names the layout file uses, so that an entry of
// widgets_in_file can be matched with the widget made from it.
class BuiltPanels : public sb::test::BothPanelsTest {
  public:
    void SetUp() override {
        BothPanelsTest::SetUp();
        windows_["PANEL"] = sb::ui::panel_window(main_);
        windows_["CHARTS"] = sb::ui::panel_window(charts_);
    }
    // findChild looks below the window and never returns the window itself, hence the comparison
    // first. An unknown panel name makes at() throw, so callers leave out the outermost widget,
    // whose panel is empty; an unknown widget gives null.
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
        // A text the file does not give reads as an empty string, so the built widget must have
        // none either.
        const auto text = [&](const char* key) {
            const auto it = in_file.texts.find(key);
            return it == in_file.texts.end() ? std::string() : it->second;
        };
        EXPECT_EQ(built->accessibleName().toStdString(), text("accessibleName"));
        // Classes derived from QLabel pass the cast; the class name from the file keeps the
        // comparison to plain labels.
        if (auto* label = qobject_cast<QLabel*>(built); label && in_file.class_name == "QLabel") {
            EXPECT_EQ(label->text().toStdString(), text("text"));
            if (const std::string buddy = text("buddy"); !buddy.empty()) {
                ASSERT_NE(label->buddy(), nullptr);
                EXPECT_EQ(label->buddy()->objectName().toStdString(), buddy);
                // A buddy with the right name could still be a widget of the other panel, so its
                // window is compared as well.
                EXPECT_EQ(label->buddy()->window(), label->window());
            } else {
                EXPECT_EQ(label->buddy(), nullptr);
            }
        }
        if (auto* button = qobject_cast<QAbstractButton*>(built)) {
            EXPECT_EQ(button->text().toStdString(), text("text"));
        }
        if (auto* group = qobject_cast<QGroupBox*>(built)) {
            EXPECT_EQ(group->title().toStdString(), text("title"));
        }
        if (built->isWindow()) {
            EXPECT_EQ(built->windowTitle().toStdString(), text("windowTitle"));
        }
        // A numeric indicator is a line edit too, but its text is a number with a unit made at run
        // time, so plain line edits alone are compared.
        if (auto* edit = qobject_cast<QLineEdit*>(built);
            edit && in_file.class_name == "QLineEdit") {
            EXPECT_EQ(edit->text().toStdString(), text("text"));
        }
    }
}

// The same filter, Tab focus and enabled, is applied to the file's list and to Qt's focus chain.
// What remains to differ is the order, or a field present in one of them alone.
TEST_F(BuiltPanels, TabGoesThroughTheFieldsInTheOrderOfTheFile) {
    std::map<std::string, std::vector<std::string>> expected;
    for (const auto& [name, in_file] : widgets_in_file()) {
        if (in_file.panel.empty() || name == in_file.panel)
            continue;
        QWidget* built = found(in_file, name);
        ASSERT_NE(built, nullptr) << name;
        if ((built->focusPolicy() & Qt::TabFocus) && built->isEnabledTo(built->window()))
            expected[in_file.panel].push_back(name);
    }
    for (const auto& [panel, window] : windows_) {
        SCOPED_TRACE(panel);
        std::vector<std::string> chain;
        // The focus chain is a ring through all widgets of the window, so the walk ends on
        // returning to the window. Inner widgets such as a spin box's own line edit have names
        // starting with qt_ and do not occur in the file.
        for (QWidget* at = window->nextInFocusChain(); at != window; at = at->nextInFocusChain())
            if ((at->focusPolicy() & Qt::TabFocus) && at->isEnabledTo(window) &&
                !at->objectName().startsWith("qt_"))
                chain.push_back(at->objectName().toStdString());
        EXPECT_EQ(chain, expected[panel]);
        // Two empty lists would be equal, so a minimum length is asked for as well.
        EXPECT_GT(chain.size(), 3u);
    }
}

// Designer keeps on save only the properties it knows: a Qt class's own, its own buddy, and
// dynamic ones (stdset="0"). Any other would be gone after the first save in Designer.
TEST_F(BuiltPanels, EveryPropertyTheWidgetsClassLacksIsWrittenAsADynamicOne) {
    std::map<std::string, std::string> panel_of;
    for (const auto& [name, in_file] : widgets_in_file())
        panel_of[name] = in_file.panel;
    QXmlStreamReader xml(real_layout());
    std::vector<std::string> open;
    // The names of all elements now open, not just the widgets, so that a property can be told
    // apart by its parent: layouts have properties too.
    std::vector<QString> elements;
    int checked = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement()) {
            if (xml.name() == QLatin1String("widget"))
                open.pop_back();
            elements.pop_back();
            continue;
        }
        if (!xml.isStartElement())
            continue;
        // This has to be read before the element's own name is pushed; afterwards the last entry
        // would be the element itself and not its parent.
        const bool of_widget = !elements.empty() && elements.back() == QLatin1String("widget");
        elements.push_back(xml.name().toString());
        if (xml.name() == QLatin1String("widget")) {
            open.push_back(xml.attributes().value("name").toString().toStdString());
        } else if (xml.name() == QLatin1String("property") && of_widget && open.size() >= 2 &&
                   xml.attributes().value("stdset") != QLatin1String("0") &&
                   xml.attributes().value("name") != QLatin1String("buddy")) {
            // Two open widgets or more means that the outermost holder is left out. Dynamic
            // properties and the buddy were excluded by the condition, so what arrives here must
            // be a property the class declares.
            const std::string& widget_name = open.back();
            const QString property = xml.attributes().value("name").toString();
            SCOPED_TRACE(widget_name + "." + property.toStdString());
            FileWidget in_file;
            in_file.panel = panel_of.at(widget_name);
            QWidget* built = found(in_file, widget_name);
            ASSERT_NE(built, nullptr);
            // Designer writes a Line's orientation for the QFrame it is.
            if (property == QLatin1String("orientation") && qobject_cast<QFrame*>(built))
                continue;
            // The meta-object lists declared properties, inherited ones included, and gives -1 for
            // one that was merely set at run time.
            EXPECT_GE(built->metaObject()->indexOfProperty(property.toLatin1().constData()), 0);
            ++checked;
        }
    }
    // Guards against a walk that finds almost nothing and so passes without having compared
    // anything.
    EXPECT_GT(checked, 100);
}

// Designer reads a plain widget that holds a layout, inside one that holds none, as the holder
// it makes for a bare layout, and saves none of its dynamic properties: the panels lost their
// resource IDs and callbacks at the first save. A native one is a widget of its own to it.
TEST(LayoutFile, EveryPlainWidgetHoldingALayoutOutsideOneIsNative) {
    QXmlStreamReader xml(real_layout());
    struct Open {
        std::string name;
        // True for any class other than QWidget, and for a QWidget marked native.
        bool plain_native_or_not_plain; // needs nothing
        bool has_layout = false;
    };
    std::vector<Open> open;
    int panels = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("widget")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            open.push_back({attributes.value("name").toString().toStdString(),
                            attributes.value("class") != QLatin1String("QWidget") ||
                                attributes.value("native") == QLatin1String("true")});
        } else if (xml.isStartElement() && xml.name() == QLatin1String("layout") && !open.empty()) {
            // The layout is credited to the innermost open widget. A layout inside another layout
            // marks the same widget again, which changes nothing.
            open.back().has_layout = true;
        } else if (xml.isEndElement() && xml.name() == QLatin1String("widget")) {
            // The decision waits for the end tag, since whether the widget holds a layout is known
            // only then. A parent that lays this widget out has started its layout earlier, so its
            // flag is already set.
            const Open closing = open.back();
            open.pop_back();
            const bool parent_has_layout = !open.empty() && open.back().has_layout;
            // Left out are the outermost widget, which has no parent, widgets placed by their
            // parent's layout, and widgets that hold no layout.
            if (open.empty() || parent_has_layout || !closing.has_layout)
                continue;
            EXPECT_TRUE(closing.plain_native_or_not_plain) << closing.name;
            ++panels;
        }
    }
    EXPECT_GE(panels, 2);
}

// Designer renames a widget whose name the form already has, and uic says so: a file that uic
// warns about is not the file Designer saves.
TEST(LayoutFile, UicReadsTheShippedFileWithoutAWarning) {
    QProcess uic;
    uic.start(SOURCEBENCH_UIC, {SOURCEBENCH_LAYOUT, "-o", "/dev/null"});
    // False here covers both a program that did not start and one still running after 20 seconds;
    // the exit code and the output mean something only once this has passed.
    ASSERT_TRUE(uic.waitForFinished(20000));
    EXPECT_EQ(uic.exitCode(), 0);
    EXPECT_EQ(QString::fromLocal8Bit(uic.readAllStandardError()).toStdString(), "");
    // The generated code goes to /dev/null through -o, so anything on standard output would be a
    // message.
    EXPECT_EQ(QString::fromLocal8Bit(uic.readAllStandardOutput()).toStdString(), "");
}

} // namespace
