// Everyday Designer edits, each made to a copy of the shipped layout: the real program started
// from a folder holding the copy shows both panels and works on the simulated bench. Each edit is
// written as Designer writes it.
#include <gtest/gtest.h>

#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <ostream>
#include <string>

namespace {

// Each case edits a DOM tree of the layout in memory, saves it in a temporary folder and runs the
// separate driver program there, which does the checking on the panels; its exit code is the
// verdict. The functions in kEdits reach their targets by name through named() and turn XML text
// into nodes through parsed(). Both helpers return a value, so they can record only non-fatal
// failures, and a failed lookup gives a null element on which later DOM calls do nothing. The test
// therefore has to look for failures once the edit returns, before it starts the program.
QDomElement named(const QDomDocument& form, const QString& tag, const QString& name) {
    const QDomNodeList all = form.elementsByTagName(tag);
    for (int i = 0; i < all.size(); ++i)
        if (all.at(i).toElement().attribute("name") == name)
            return all.at(i).toElement();
    ADD_FAILURE() << "no <" << tag.toStdString() << "> named " << name.toStdString();
    return {};
}

// The text must have a single root element, because that element with its subtree is what the
// callers import.
QDomElement parsed(const QString& xml) {
    QDomDocument piece;
    EXPECT_TRUE(piece.setContent(xml)) << xml.toStdString();
    return piece.documentElement();
}

// A new item at the end of a layout.
void add_item(QDomDocument& form, const QString& layout, const QString& item_xml) {
    // A node belongs to the document that made it, so the piece is imported first; true copies its
    // whole subtree. The row and column attributes, not the place in the file, give the item its
    // grid cell.
    named(form, "layout", layout).appendChild(form.importNode(parsed(item_xml), true));
}

void add_property(QDomDocument& form, const QString& widget, const QString& property_xml) {
    QDomElement target = named(form, "widget", widget);
    // Going in first keeps the property ahead of the widget's layout and child widgets.
    target.insertBefore(form.importNode(parsed(property_xml), true), target.firstChild());
}

// Puts a widget inside a new container, where the container's <here/> stands.
void wrap(QDomDocument& form, const QString& widget, const QString& wrapper_xml) {
    QDomElement inner = named(form, "widget", widget);
    QDomElement wrapper = form.importNode(parsed(wrapper_xml), true).toElement();
    // The wrapper must take the widget's place first, while the widget still has a parent: it then
    // inherits the enclosing item with its row and column. Moving the widget into the wrapper
    // first would lose that place. The handle in inner keeps the detached widget alive until it
    // goes in for <here/>.
    inner.parentNode().replaceChild(wrapper, inner);
    // The wrapper needs exactly one <here/>: only the first is replaced, and the tag means nothing
    // in a layout file.
    QDomElement here = wrapper.elementsByTagName("here").at(0).toElement();
    here.parentNode().replaceChild(inner, here);
}

struct DesignerEdit {
    // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::function<void(QDomDocument&)> edit;
    const char* added_widget; // a widget the edit adds, or nullptr
};

const DesignerEdit kEdits[] = {
    // The README's worked example, as it prints it.
    {"ReadmeNoteFieldAndSpacer",
     [](QDomDocument& form) {
         // The label stands earlier in the file than the field it names as buddy, so this case
         // covers a reference to a widget declared later.
         add_item(form, "panel_layout", R"(<item row="6" column="0">
             <widget class="QLabel" name="label_note">
              <property name="text"><string>Note for t&amp;his bench:</string></property>
              <property name="buddy"><cstring>note</cstring></property></widget></item>)");
         add_item(form, "panel_layout", R"(<item row="6" column="1" colspan="2">
             <widget class="QLineEdit" name="note"><property name="placeholderText">
             <string>what the bench is set up for</string></property></widget></item>)");
         add_item(form, "panel_layout", R"(<item row="7" column="0" colspan="3">
             <spacer name="bottom_spacer"><property name="orientation">
             <enum>Qt::Vertical</enum></property></spacer></item>)");
     },
     "note"},
    {"VerticalSpacer",
     [](QDomDocument& form) {
         // A spacer is a layout item and not a QWidget, so the driver could not find it by name;
         // this case names no added widget.
         add_item(form, "panel_layout", R"(<item row="40" column="0"><spacer name="verticalSpacer">
             <property name="orientation"><enum>Qt::Vertical</enum></property>
             <property name="sizeHint" stdset="0"><size><width>20</width><height>40</height></size>
             </property></spacer></item>)");
     },
     nullptr},
    {"BoldLabelFont",
     [](QDomDocument& form) {
         add_property(form, "label_PANEL_COM_PORT",
                      R"(<property name="font"><font><pointsize>11</pointsize><bold>true</bold>
                      </font></property>)");
     },
     nullptr},
    {"HorizontalLine",
     [](QDomDocument& form) {
         // Line is Designer's own class name for a QFrame drawn as a line; Qt has no widget class
         // called that.
         add_item(form, "panel_layout", R"(<item row="41" column="0" colspan="2">
             <widget class="Line" name="line"><property name="orientation">
             <enum>Qt::Horizontal</enum></property></widget></item>)");
     },
     "line"},
    {"SizePolicy",
     [](QDomDocument& form) {
         add_property(form, "ctrl_5", R"(<property name="sizePolicy">
             <sizepolicy hsizetype="Expanding" vsizetype="Fixed"><horstretch>1</horstretch>
             <verstretch>0</verstretch></sizepolicy></property>)");
     },
     nullptr},
    {"MarginsAndSpacing",
     [](QDomDocument& form) {
         QDomElement layout = named(form, "layout", "connection_group_layout");
         // Each pass inserts before the current first child, so the file ends up with topMargin,
         // leftMargin, spacing, all ahead of the layout's items.
         for (const char* property : {"spacing", "leftMargin", "topMargin"})
             layout.insertBefore(
                 form.importNode(parsed(QString("<property name=\"%1\"><number>14</number>"
                                                "</property>")
                                            .arg(property)),
                                 true),
                 layout.firstChild());
     },
     nullptr},
    {"FrameWithFormLayout",
     [](QDomDocument& form) {
         // The driver looks for the innermost field, which exists only if the frame's nested
         // layout was built too.
         add_item(form, "panel_layout", R"(<item row="42" column="0" colspan="2">
             <widget class="QFrame" name="note_frame">
              <property name="frameShape"><enum>QFrame::StyledPanel</enum></property>
              <property name="frameShadow"><enum>QFrame::Raised</enum></property>
              <layout class="QFormLayout" name="note_layout">
               <item row="0" column="0"><widget class="QLabel" name="note_label">
                <property name="text"><string>&amp;Note:</string></property>
                <property name="buddy"><cstring>note_field</cstring></property></widget></item>
               <item row="0" column="1"><widget class="QLineEdit" name="note_field"/></item>
              </layout></widget></item>)");
     },
     "note_field"},
    {"TabWidget",
     [](QDomDocument& form) {
         // A page's title is an attribute, not a property, since it belongs to the tab and not to
         // the page widget.
         wrap(form, "console_group", R"(<widget class="QTabWidget" name="tabs">
             <property name="currentIndex"><number>0</number></property>
             <widget class="QWidget" name="console_tab"><attribute name="title">
              <string>Console</string></attribute>
              <layout class="QVBoxLayout" name="console_tab_layout"><item><here/></item></layout>
             </widget>
             <widget class="QWidget" name="notes_tab"><attribute name="title">
              <string>Notes</string></attribute></widget></widget>)");
     },
     "notes_tab"},
    {"TabOrder",
     [](QDomDocument& form) {
         // The tab order is a child of the form's root element, beside the top widget, and refers
         // to widgets by name.
         form.documentElement().appendChild(form.importNode(
             parsed("<tabstops><tabstop>PANEL_COMMAND</tabstop><tabstop>PANEL_COM_PORT"
                    "</tabstop><tabstop>PANEL_VOLT_ADDR</tabstop></tabstops>"),
             true));
     },
     nullptr},
    {"ScrollArea",
     [](QDomDocument& form) {
         wrap(form, "setpoint_group", R"(<widget class="QScrollArea" name="scroll">
             <property name="widgetResizable"><bool>true</bool></property>
             <widget class="QWidget" name="scroll_contents">
              <layout class="QVBoxLayout" name="scroll_layout"><item><here/></item></layout>
             </widget></widget>)");
     },
     "scroll_contents"},
    {"Splitter",
     [](QDomDocument& form) {
         // A splitter holds its widgets directly, without a layout, so <here/> stands in no
         // <item>.
         wrap(form, "CHARTS_ADC", R"(<widget class="QSplitter" name="splitter">
             <property name="orientation"><enum>Qt::Horizontal</enum></property><here/>
             <widget class="QLabel" name="splitter_note"><property name="text">
             <string>ADC</string></property></widget></widget>)");
     },
     "splitter_note"},
    {"ToolButton",
     [](QDomDocument& form) {
         add_item(form, "panel_layout", R"(<item row="43" column="0">
             <widget class="QToolButton" name="tool"><property name="text"><string>...</string>
             </property><property name="toolTip"><string>A tool</string></property>
             </widget></item>)");
     },
     "tool"},
    {"Palette",
     [](QDomDocument& form) {
         add_property(form, "label_PANEL_COM_PORT", R"(<property name="palette"><palette>
             <active><colorrole role="WindowText"><brush brushstyle="SolidPattern">
             <color alpha="255"><red>170</red><green>0</green><blue>0</blue></color></brush>
             </colorrole></active><inactive><colorrole role="WindowText">
             <brush brushstyle="SolidPattern"><color alpha="255"><red>170</red><green>0</green>
             <blue>0</blue></color></brush></colorrole></inactive><disabled/></palette>
             </property>)");
     },
     nullptr},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DesignerEdit; without it a failure would print the struct's raw bytes.
void PrintTo(const DesignerEdit& edit, std::ostream* out) {
    *out << edit.name;
}

class DesignerEdits : public ::testing::TestWithParam<DesignerEdit> {};

TEST_P(DesignerEdits, TheProgramStartsFromTheEditedLayoutAndWorks) {
    const DesignerEdit& edit = GetParam();
    QFile shipped(SOURCEBENCH_LAYOUT);
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    QDomDocument form;
    ASSERT_TRUE(form.setContent(&shipped));
    edit.edit(form);
    // HasFatalFailure() would miss what the helpers record. Going on could pass a case whose edit
    // was never made.
    if (HasFailure())
        return;
    // Declared before the process, so the folder is removed only after the process object is gone.
    QTemporaryDir dir;
    QFile copy(dir.filePath("varnel.uir"));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(form.toByteArray(1));
    // Closing flushes the buffered text; the object lives to the end of the test, and the program
    // could otherwise read a truncated layout.
    copy.close();

    QProcess program;
    program.setWorkingDirectory(dir.path());
    // The environment set below replaces the inherited one entirely, so it starts as a copy of
    // this process's own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lets the program create its windows on a machine without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (edit.added_widget)
        env.insert("SOURCEBENCH_EDIT_WIDGET", edit.added_widget);
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(SOURCEBENCH_LAYOUT_DRIVER, {});
    // False after 60 seconds, and also when the program could not be started.
    const bool finished = program.waitForFinished(60000);
    if (!finished) {
        program.kill();
        // Waits for the killed process to end, so that the output read next is complete.
        program.waitForFinished();
    }
    const std::string output = QString::fromLocal8Bit(program.readAll()).toStdString();
    // Checked only after the output is read, so that a hang also shows what the program printed.
    ASSERT_TRUE(finished) << output;
    // An exit code means nothing after a crash, so the way the program ended is checked
    // separately.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(program.exitCode(), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Layout, DesignerEdits, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
