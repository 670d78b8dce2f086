/*
 * Builds a widget tree from a form's XML in one forward pass and throws a LoadError at an element,
 * attribute or property it does not know. read_ui handles the children of the root, while
 * read_widget, read_layout and read_layout_item call one another and create objects as their start
 * elements are met. They all share one stream reader, and its position is their contract: a reader
 * is entered on a start element and returns once the matching end element is consumed. A label may
 * name a buddy that comes later in the form, so buddies are collected and resolved after the whole
 * document has been read.
 */
#include "platform/ui/qt/form_builder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QXmlStreamReader>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/qt/ui_widgets.h"

namespace sb::ui {

namespace {

// Deeper than any form a person draws; keeps a hostile file from exhausting the stack.
constexpr int kMaxNesting = 64;
// Rows and columns of one grid; a larger index would only make the grid allocate.
constexpr int kMaxGridCells = 256;

// Gives every widget class a creation function of the same signature, so that kWidgetClasses can
// hold plain function pointers. A widget made with a parent is owned by that parent.
template <typename Widget> QWidget* make_widget(QWidget* parent) {
    return new Widget(parent);
}

struct WidgetClass {
    const char* name;
    QWidget* (*make)(QWidget* parent);
};

// The complete set of classes a form may use, both in <widget> and in <customwidgets>; a new
// widget class needs a row here. The name is what the form says and need not be the class made:
// "QGroupBox" creates a PanelGroupBox.
const WidgetClass kWidgetClasses[] = {
    {"QWidget", make_widget<QWidget>},
    {"QGroupBox", make_widget<PanelGroupBox>},
    {"QLabel", make_widget<QLabel>},
    {"QLineEdit", make_widget<QLineEdit>},
    {"QPlainTextEdit", make_widget<QPlainTextEdit>},
    {"QPushButton", make_widget<QPushButton>},
    {"QSpinBox", make_widget<QSpinBox>},
    {"QCheckBox", make_widget<QCheckBox>},
    {"QComboBox", make_widget<QComboBox>},
    {"QStatusBar", make_widget<QStatusBar>},
    {"LedIndicator", make_widget<LedIndicator>},
    {"NumericIndicator", make_widget<NumericIndicator>},
    {"CountVolts", make_widget<CountVolts>},
    {"StripChart", make_widget<StripChart>},
};

// The properties the program reads that no Qt class has, each with the value element it takes.
struct FormProperty {
    const char* name;
    const char* value;
};

// Consulted only after the widget's own Qt properties. A name that the widget's class declares
// itself is therefore set there, with the declared type, and does not reach this table.
const FormProperty kFormProperties[] = {
    {"panelResource", "number"}, {"callback", "string"},
    {"ctrlId", "number"},        {"findable", "bool"},
    {"widestText", "string"},    {"appendsText", "bool"},
    {"itemValues", "string"},    {"axisLabel", "string"},
    {"title", "string"},         {"pointsPerScreen", "number"},
    {"chartAction", "string"},   {"keyShortcut", "string"},
    {"offShortcut", "string"},   {"countsOf", "string"},
    {"countsPerVolt", "double"}, {"significantDigits", "number"},
    {"unit", "string"},          {"changesOften", "bool"},
};

// The element name travels with the value because the QVariant alone is ambiguous: a <string> and
// a <set> both arrive as a QString, yet a property accepts only one of them.
struct Value {
    QString element; // string, cstring, number, double, bool, set, enum, size or rect
    QVariant value;
};

// Position within a grid. The defaults describe a single cell at the top left; box layouts ignore
// it.
struct GridPlace {
    int row = 0;
    int column = 0;
    int row_span = 1;
    int column_span = 1;
};

// The line is kept for the error message, since the reader has reached the end of the document by
// the time buddies are resolved. The label belongs to the widget tree.
struct PendingBuddy {
    QLabel* label;
    QString buddy;
    qint64 line;
};

// Good for one form: build() consumes the stream and gives the tree away.
class FormBuilder {
  public:
    explicit FormBuilder(QIODevice& file) : xml_(&file) {
        // A form uses no namespaces; resolving them costs a third of the reading.
        xml_.setNamespaceProcessing(false);
    }

    // If anything throws on the way, root_ still owns the partial tree and deletes it with the
    // builder.
    std::unique_ptr<QWidget> build() {
        // Skips the XML declaration, comments and the like in front of the root element.
        while (!xml_.atEnd() && !xml_.isStartElement())
            xml_.readNext();
        if (xml_.hasError() || !xml_.isStartElement())
            fail_xml();
        if (xml_.name() != QLatin1String("ui"))
            throw LoadError{"not a valid form: the root element is <" +
                            xml_.name().toString().toStdString() + ">, not <ui>"};
        read_ui();
        // Reading on to the end reports malformed XML after </ui>, which read_ui would not have
        // seen.
        while (!xml_.atEnd())
            xml_.readNext();
        if (xml_.hasError())
            fail_xml();
        if (!root_)
            fail("the form has no widget");
        // Must come before the move below, as it compares parents with root_.
        resolve_buddies();
        // A member is not moved implicitly on return, hence the explicit move.
        return std::move(root_);
    }

  private:
    // A line of 0 stands for the reader's current line. Callers that have already read past the
    // faulty element pass the line they saved before.
    [[noreturn]] void fail(const QString& why, qint64 line = 0) const {
        throw LoadError{"not a valid form: line " +
                        std::to_string(line ? line : xml_.lineNumber()) + ": " + why.toStdString()};
    }
    [[noreturn]] void fail_xml() const {
        fail(xml_.hasError() ? xml_.errorString() : QStringLiteral("the file ends too soon"));
    }

    QString element() const { return xml_.name().toString(); }

    // Steps to the next child element of the current one; false at the current one's end.
    bool next_child() {
        // A child must be read through to its own end before the next call; otherwise its children
        // would pass for siblings, and its end for the parent's. For <a><b/></a> the first call
        // stops at <b>, b's reader consumes </b>, and the second call meets </a> and returns
        // false. Whitespace and comments in between are skipped.
        while (!xml_.atEnd()) {
            switch (xml_.readNext()) {
            case QXmlStreamReader::StartElement:
                return true;
            case QXmlStreamReader::EndElement:
                return false;
            case QXmlStreamReader::Characters:
                if (!xml_.isWhitespace())
                    fail("text '" + xml_.text().toString().trimmed() +
                         "' where an element belongs");
                break;
            default:
                break;
            }
        }
        // Reached only when the document breaks off or is malformed, since a proper end element
        // returns above.
        fail_xml();
    }

    // Refuses unknown attributes but does not demand the known ones. A missing class, for
    // instance, reads as an empty string and fails later, when no class of that name is found.
    void expect_attributes(std::initializer_list<const char*> known) const {
        for (const QXmlStreamAttribute& attribute : xml_.attributes()) {
            bool is_known = false;
            for (const char* name : known)
                is_known = is_known || attribute.name() == QLatin1String(name);
            if (!is_known)
                fail("<" + element() + "> has an attribute '" + attribute.name().toString() +
                     "' the builder does not know");
        }
    }

    // Consumes the end element as well. The name is saved first because element() names the child
    // once the reader has moved.
    void expect_no_children() {
        const QString name = element();
        if (next_child())
            fail("<" + element() + "> inside <" + name + ">, which holds nothing");
    }

    // Returns the text untrimmed and leaves the reader on the end element; callers trim where
    // spaces carry no meaning.
    QString text_only() {
        const QString name = element();
        const QString text = xml_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (xml_.hasError())
            fail("<" + name + "> holds an element: " + xml_.errorString());
        return text;
    }

    // Accepts spaces around the number but nothing else: " 12 " gives 12, while "12px", an empty
    // text and a number too large for int all fail.
    int int_of(const QString& text, const QString& what) const {
        bool ok = false;
        const int value = text.trimmed().toInt(&ok);
        if (!ok)
            fail(what + " '" + text.trimmed() + "' is no whole number");
        return value;
    }

    // The parts may come in any order. The text of <class> is read only to move past it.
    void read_ui() {
        expect_attributes({"version"});
        while (next_child()) {
            const QString name = element();
            if (name == QLatin1String("class")) {
                expect_attributes({});
                text_only();
            } else if (name == QLatin1String("widget")) {
                // read_widget fills root_ as soon as it creates the top-level widget, so a set
                // root_ here means that one came before.
                if (root_)
                    fail("a second top-level <widget>");
                read_widget(nullptr, 0);
            } else if (name == QLatin1String("customwidgets")) {
                read_custom_widgets();
            } else if (name == QLatin1String("resources") || name == QLatin1String("connections")) {
                expect_attributes({});
                expect_no_children();
            } else {
                fail("<" + name + "> is not a part of a form the builder makes");
            }
        }
    }

    // The promoted classes the form declares must be ours; their headers are no concern here.
    void read_custom_widgets() {
        expect_attributes({});
        while (next_child()) {
            if (element() != QLatin1String("customwidget"))
                fail("<" + element() + "> inside <customwidgets>");
            expect_attributes({});
            while (next_child()) {
                const QString name = element();
                expect_attributes({});
                // Read for every child, even those whose text is not used, because the loop needs
                // the reader at the child's end.
                const QString text = text_only();
                if (name == QLatin1String("class")) {
                    if (!widget_class(text.trimmed()))
                        fail("no widget class '" + text.trimmed() + "'");
                } else if (name != QLatin1String("extends") && name != QLatin1String("header") &&
                           name != QLatin1String("container")) {
                    fail("<" + name + "> inside <customwidget>");
                }
            }
        }
    }

    static const WidgetClass* widget_class(const QString& name) {
        for (const WidgetClass& known : kWidgetClasses)
            if (name == QLatin1String(known.name))
                return &known;
        return nullptr;
    }

    // Creates the widget before reading its contents, so children and layouts have a parent to
    // attach to. Depth counts widgets and layouts together: the top is 0, its layout 1 and a
    // widget in that layout 2, so 64 allows 32 such levels below the top, and a depth of 65 fails.
    QWidget* read_widget(QWidget* parent, int depth) {
        if (depth > kMaxNesting)
            fail("widgets nested deeper than " + QString::number(kMaxNesting));
        expect_attributes({"class", "name"});
        const QString class_name = xml_.attributes().value("class").toString();
        const WidgetClass* made_as = widget_class(class_name);
        if (!made_as)
            fail("no widget class '" + class_name + "'");
        QWidget* widget = made_as->make(parent);
        // The top-level widget has no Qt parent to delete it, so root_ takes it at once, before
        // anything can throw.
        if (!parent)
            root_.reset(widget);
        widget->setObjectName(xml_.attributes().value("name").toString());
        // Null for anything but a combo box; only a combo box may have <item> children and a
        // deferred currentIndex.
        auto* ring = qobject_cast<QComboBox*>(widget);
        std::optional<int> ring_index; // chosen once its items are there
        while (next_child()) {
            const QString name = element();
            if (name == QLatin1String("property")) {
                read_widget_property(widget, ring ? &ring_index : nullptr);
            } else if (name == QLatin1String("widget")) {
                read_widget(widget, depth + 1);
            } else if (name == QLatin1String("layout")) {
                if (widget->layout())
                    fail("a second layout in " + widget->objectName());
                read_layout(widget, nullptr, {}, depth + 1);
            } else if (name == QLatin1String("item") && ring) {
                read_ring_item(ring);
            } else {
                fail("<" + name + "> inside a " + class_name + " (" + widget->objectName() + ")");
            }
        }
        // A combo box cannot hold an index it has no entry for, and the first entry added to an
        // empty one becomes current. Setting index 2 before the three items were there would end
        // up at 0.
        if (ring_index)
            ring->setCurrentIndex(*ring_index);
        return widget;
    }

    // The optional tells a missing text from an empty one: an empty <string> adds a blank entry,
    // an item without a text is an error. If the text is repeated, the last one counts.
    void read_ring_item(QComboBox* ring) {
        expect_attributes({});
        std::optional<QString> text;
        while (next_child()) {
            if (element() != QLatin1String("property"))
                fail("<" + element() + "> in an item of " + ring->objectName());
            expect_attributes({"name"});
            const QString name = xml_.attributes().value("name").toString();
            const Value value = read_value(name);
            if (name != QLatin1String("text") || value.element != QLatin1String("string"))
                fail("an item of " + ring->objectName() + " has a property '" + name +
                     "'; items take only a text");
            text = value.value.toString();
        }
        if (!text)
            fail("an item of " + ring->objectName() + " without a text");
        ring->addItem(*text);
    }

    // With no outer layout, the new one is installed on owner; otherwise it is nested in outer,
    // and place counts only if outer is a grid. Either way, widgets inside become children of
    // owner, because a layout is not a widget parent.
    void read_layout(QWidget* owner, QLayout* outer, GridPlace place, int depth) {
        if (depth > kMaxNesting)
            fail("layouts nested deeper than " + QString::number(kMaxNesting));
        expect_attributes({"class", "name"});
        const QString class_name = xml_.attributes().value("class").toString();
        QLayout* layout = nullptr;
        if (class_name == QLatin1String("QGridLayout"))
            layout = new QGridLayout;
        else if (class_name == QLatin1String("QHBoxLayout"))
            layout = new QHBoxLayout;
        else if (class_name == QLatin1String("QVBoxLayout"))
            layout = new QVBoxLayout;
        else
            fail("no layout class '" + class_name + "'");
        layout->setObjectName(xml_.attributes().value("name").toString());
        // The layout is attached before its children are read, so that a failure further down
        // deletes it together with the tree.
        if (!outer) {
            owner->setLayout(layout);
            // A plain widget holding a layout is a layout of the form, not a frame: no margins.
            if (owner->parentWidget() && owner->metaObject() == &QWidget::staticMetaObject)
                layout->setContentsMargins(0, 0, 0, 0);
        } else if (auto* grid = qobject_cast<QGridLayout*>(outer)) {
            grid->addLayout(layout, place.row, place.column, place.row_span, place.column_span);
        } else {
            // The cast holds because the chain above creates nothing but grid and box layouts.
            static_cast<QBoxLayout*>(outer)->addLayout(layout);
        }
        while (next_child()) {
            const QString name = element();
            if (name == QLatin1String("property")) {
                expect_attributes({"name", "stdset"});
                const QString property = xml_.attributes().value("name").toString();
                // Saved now, because read_value moves the reader on and the message should point
                // at the property.
                const qint64 line = xml_.lineNumber();
                const Value value = read_value(property);
                // False means only that no such property exists; a wrong type or a refused value
                // has already thrown inside.
                if (!set_qt_property(layout, property, value, line))
                    fail("no property '" + property + "' on a " + class_name, line);
            } else if (name == QLatin1String("item")) {
                read_layout_item(owner, layout, depth);
            } else {
                fail("<" + name + "> inside a " + class_name + " (" + layout->objectName() + ")");
            }
        }
    }

    // Each item holds exactly one widget or layout. Its grid position is read before its content,
    // since the reader cannot go back to the item's attributes once it has entered a child.
    void read_layout_item(QWidget* owner, QLayout* layout, int depth) {
        auto* grid = qobject_cast<QGridLayout*>(layout);
        GridPlace place;
        if (grid) {
            expect_attributes({"row", "column", "rowspan", "colspan"});
            const QXmlStreamAttributes attributes = xml_.attributes();
            if (!attributes.hasAttribute("row") || !attributes.hasAttribute("column"))
                fail("an item of " + layout->objectName() + " without its row and column");
            // A missing attribute gives the fallback; a present one must lie from least to 255.
            // Row 0 is valid but a rowspan of 0 is not, as a span covers at least one cell.
            const auto cell = [&](const char* name, int fallback, int least) {
                if (!attributes.hasAttribute(name))
                    return fallback;
                const int value = int_of(attributes.value(name).toString(), name);
                if (value < least || value >= kMaxGridCells)
                    fail(QString("%1 %2 is outside %3 to %4")
                             .arg(name)
                             .arg(value)
                             .arg(least)
                             .arg(kMaxGridCells - 1));
                return value;
            };
            // Row and column are known to be present here, so their fallbacks are not used; those
            // of the spans are.
            place = {cell("row", 0, 0), cell("column", 0, 0), cell("rowspan", 1, 1),
                     cell("colspan", 1, 1)};
        } else {
            expect_attributes({});
        }
        bool filled = false;
        while (next_child()) {
            const QString name = element();
            if (filled)
                fail("an item of " + layout->objectName() + " holds more than one thing");
            filled = true;
            if (name == QLatin1String("widget")) {
                // The widget gets its parent from owner at creation; adding it to the layout below
                // only places it.
                QWidget* widget = read_widget(owner, depth + 1);
                if (grid)
                    grid->addWidget(widget, place.row, place.column, place.row_span,
                                    place.column_span);
                else
                    static_cast<QBoxLayout*>(layout)->addWidget(widget);
            } else if (name == QLatin1String("layout")) {
                read_layout(owner, layout, place, depth + 1);
            } else {
                fail("<" + name + "> in an item of " + layout->objectName() +
                     "; items hold a widget or a layout");
            }
        }
        if (!filled)
            fail("an empty item in " + layout->objectName());
    }

    // Names with special handling come first, then the Qt properties of the widget's class, then
    // kFormProperties; a name found in none of them is an error. The value is read before the name
    // is looked at, so each path leaves the reader at the property's end.
    void read_widget_property(QWidget* widget, std::optional<int>* ring_index) {
        expect_attributes({"name", "stdset"});
        const QString name = xml_.attributes().value("name").toString();
        const qint64 line = xml_.lineNumber();
        const Value value = read_value(name);
        const auto expect = [&](const char* element_name) {
            if (value.element != QLatin1String(element_name))
                fail("property '" + name + "' of " + widget->objectName() + " takes a <" +
                         element_name + ">, not a <" + value.element + ">",
                     line);
        };
        if (name == QLatin1String("geometry")) {
            expect("rect");
            // The top-level widget only holds the panels; where it stands means nothing.
            if (widget == root_.get())
                widget->resize(value.value.toRect().size());
            else
                widget->setGeometry(value.value.toRect());
            return;
        }
        // QLabel has a setBuddy method but no Qt property of that name, so it needs handling of
        // its own. The target may not exist yet, hence the pending list.
        if (name == QLatin1String("buddy")) {
            auto* label = qobject_cast<QLabel*>(widget);
            if (!label)
                fail(widget->objectName() + " is no label and can have no buddy", line);
            expect("cstring");
            buddies_.push_back({label, value.value.toString(), line});
            return;
        }
        // For other widgets ring_index is null, and currentIndex goes through the ordinary lookup
        // below.
        if (ring_index && name == QLatin1String("currentIndex")) {
            expect("number");
            *ring_index = value.value.toInt();
            return;
        }
        if (set_qt_property(widget, name, value, line))
            return;
        for (const FormProperty& known : kFormProperties) {
            if (name == QLatin1String(known.name)) {
                expect(known.value);
                // Stored as a dynamic property, which the rest of the program reads back by the
                // same name.
                widget->setProperty(known.name, value.value);
                return;
            }
        }
        fail("no property '" + name + "' on a " + widget->metaObject()->className() + " (" +
                 widget->objectName() + ")",
             line);
    }

    // False when the object's class has no property of that name.
    bool set_qt_property(QObject* target, const QString& name, const Value& value, qint64 line) {
        const QMetaObject* meta = target->metaObject();
        // The index covers inherited properties too, so a property of QWidget is found on any
        // widget.
        const int index = meta->indexOfProperty(name.toLatin1().constData());
        if (index < 0)
            return false;
        const QMetaProperty property = meta->property(index);
        const auto refuse = [&](const QString& why) {
            fail("property '" + name + "' of " + target->objectName() + " " + why, line);
        };
        QVariant converted;
        // keysToValue combines the flags of a set into one integer: AlignRight|AlignVCenter
        // becomes 0x2 | 0x80 = 0x82. One unknown key makes the whole value fail.
        if (property.isEnumType()) {
            if (value.element != QLatin1String("set") && value.element != QLatin1String("enum"))
                refuse("takes a <set> or an <enum>");
            bool ok = false;
            const int keys = property.enumerator().keysToValue(
                value.value.toString().toLatin1().constData(), &ok);
            if (!ok)
                refuse("has no value '" + value.value.toString() + "'");
            converted = keys;
        } else {
            struct Accepted {
                int type;
                const char* element;
            };
            // Pairs each supported property type with the one element it may come from. QVariant
            // would quietly convert between many of these types, a number to a string for
            // instance, so the match is checked before the write.
            static const Accepted kAccepted[] = {
                {QMetaType::QString, "string"}, {QMetaType::Int, "number"},
                {QMetaType::Bool, "bool"},      {QMetaType::Double, "double"},
                {QMetaType::QSize, "size"},     {QMetaType::QRect, "rect"},
            };
            const char* wanted = nullptr;
            for (const Accepted& accepted : kAccepted)
                if (property.metaType().id() == accepted.type)
                    wanted = accepted.element;
            // A property of any other type, such as a font or an icon, exists but has no element
            // here, so it is refused rather than skipped.
            if (!wanted)
                refuse(QString("is a ") + property.typeName() + ", which the builder cannot set");
            if (value.element != QLatin1String(wanted))
                refuse(QString("takes a <") + wanted + ">, not a <" + value.element + ">");
            converted = value.value;
        }
        if (!property.isWritable() || !property.write(target, converted))
            refuse("cannot be set");
        return true;
    }

    // At a <property>: its one value, read to the property's end.
    Value read_value(const QString& property) {
        // Every branch below reads its value through to that value's end element. The check after
        // them therefore meets either the end of the property or a surplus second value.
        if (!next_child())
            fail("property '" + property + "' without a value");
        Value value{element(), {}};
        if (value.element == QLatin1String("string")) {
            // The notr attribute is accepted but has no effect.
            expect_attributes({"notr"});
            value.value = text_only();
        } else if (value.element == QLatin1String("cstring")) {
            expect_attributes({});
            // Kept as bytes; QVariant decodes them as UTF-8 again when the buddy's name is taken
            // as a string.
            value.value = text_only().toUtf8();
        } else if (value.element == QLatin1String("number")) {
            expect_attributes({});
            value.value = int_of(text_only(), property);
        } else if (value.element == QLatin1String("double")) {
            expect_attributes({});
            bool ok = false;
            const QString text = text_only().trimmed();
            value.value = text.toDouble(&ok);
            if (!ok)
                fail(property + " '" + text + "' is no number");
        } else if (value.element == QLatin1String("bool")) {
            expect_attributes({});
            const QString text = text_only().trimmed();
            // Only these exact spellings count; "True" and "1" are refused.
            if (text != QLatin1String("true") && text != QLatin1String("false"))
                fail(property + " '" + text + "' is neither true nor false");
            value.value = text == QLatin1String("true");
        } else if (value.element == QLatin1String("set") ||
                   value.element == QLatin1String("enum")) {
            expect_attributes({});
            value.value = text_only().trimmed();
        } else if (value.element == QLatin1String("size")) {
            expect_attributes({});
            const std::vector<int> parts = read_numbers({"width", "height"});
            // The parts follow the order of the names passed in, not the order in the file.
            value.value = QSize(parts[0], parts[1]);
        } else if (value.element == QLatin1String("rect")) {
            expect_attributes({});
            const std::vector<int> parts = read_numbers({"x", "y", "width", "height"});
            value.value = QRect(parts[0], parts[1], parts[2], parts[3]);
        } else {
            fail("property '" + property + "' has a <" + value.element +
                 ">, a value the builder does not know");
        }
        if (next_child())
            fail("property '" + property + "' has more than one value");
        return value;
    }

    // The numbered parts of a <size> or <rect>, each exactly once, in any order.
    std::vector<int> read_numbers(std::initializer_list<const char*> names) {
        // Saved for the messages, because element() changes with every child.
        const QString whole = element();
        // An optional per part keeps a value of 0 distinct from a part that was not given.
        std::vector<std::optional<int>> found(names.size());
        while (next_child()) {
            const QString name = element();
            std::size_t at = 0;
            while (at < names.size() && name != QLatin1String(names.begin()[at]))
                ++at;
            // Covers both an unknown name, where the search ran off the end, and a repeated one.
            // The order of the test matters, as found[at] is valid only when at is in range.
            if (at == names.size() || found[at])
                fail("<" + name + "> in a <" + whole + ">");
            expect_attributes({});
            found[at] = int_of(text_only(), name);
        }
        std::vector<int> numbers;
        // Walks the names rather than the file, so a height of 20 followed by a width of 100 still
        // yields {100, 20}.
        for (std::size_t at = 0; at < names.size(); ++at) {
            if (!found[at])
                fail(QString("a <") + whole + "> without its <" + names.begin()[at] + ">");
            numbers.push_back(*found[at]);
        }
        return numbers;
    }

    // On the label's own panel: two panels may use the same names.
    void resolve_buddies() {
        for (const PendingBuddy& pending : buddies_) {
            QWidget* panel = pending.label;
            // Climbs until the parent is the top-level widget; what it stops at is the panel, a
            // direct child of root_. The search below covers only that panel's descendants.
            while (panel->parentWidget() && panel->parentWidget() != root_.get())
                panel = panel->parentWidget();
            auto* buddy = panel->findChild<QWidget*>(pending.buddy);
            if (!buddy)
                fail("the buddy '" + pending.buddy + "' of " + pending.label->objectName() +
                         " is not on its panel",
                     pending.line);
            pending.label->setBuddy(buddy);
        }
    }

    // Shared by all the readers above; moving it in one moves it for all.
    QXmlStreamReader xml_;
    // Owns the whole tree from the first widget until build() hands it over.
    std::unique_ptr<QWidget> root_;
    std::vector<PendingBuddy> buddies_;
};

} // namespace

// The device must be open for reading. The returned widget has no parent and belongs to the
// caller; a form that cannot be built throws LoadError instead of returning null.
std::unique_ptr<QWidget> build_form(QIODevice& file) {
    return FormBuilder(file).build();
}

} // namespace sb::ui
