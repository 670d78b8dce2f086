// The Qt Designer plugin for our five widgets, so that a lab editing the panels sees a strip
// chart, an X-Y chart, an LED, a numeric indicator and the volts beside a count as the program
// shows them. Each comes with the program's own properties as dynamic ones, for the lab to fill in.
#include <QObject>
#include <QString>
#include <QWidget>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>
#include <utility>

#include "platform/ui/qt/indicators.h"
#include "platform/ui/qt/led_indicator.h"
#include "platform/ui/qt/strip_chart.h"
#include "platform/ui/qt/xy_chart.h"

namespace sb::ui {

namespace {

template <typename Widget> QWidget* make_widget(QWidget* parent) {
    return new Widget(parent);
}

struct WidgetEntry {
    const char* name; // the widget's own class name, which Designer writes into the file
    const char* tool_tip;
    const char* properties; // the dynamic properties a new one starts with, as the file has them
    const char* header;     // where the class is declared, as the file names it
    QWidget* (*make)(QWidget* parent);
};

const WidgetEntry kWidgets[] = {
    {"sb::ui::StripChart", "Strip chart: one value per point, scrolls when full",
     R"(<property name="ctrlId" stdset="0"><number>0</number></property>
        <property name="title" stdset="0"><string>Chart</string></property>
        <property name="axisLabel" stdset="0"><string>Value</string></property>
        <property name="minimumSize"><size><width>300</width><height>150</height></size></property>)",
     "platform/ui/qt/strip_chart.h", make_widget<StripChart>},
    {"sb::ui::XYChart", "X-Y chart: a trace per sweep with a legend",
     R"(<property name="ctrlId" stdset="0"><number>0</number></property>
        <property name="title" stdset="0"><string>Chart</string></property>
        <property name="xAxisLabel" stdset="0"><string>X</string></property>
        <property name="axisLabel" stdset="0"><string>Y</string></property>
        <property name="minimumSize"><size><width>150</width><height>150</height></size></property>)",
     "platform/ui/qt/xy_chart.h", make_widget<XYChart>},
    {"sb::ui::LedIndicator", "LED: shows 0 or 1",
     R"(<property name="ctrlId" stdset="0"><number>0</number></property>)",
     "platform/ui/qt/led_indicator.h", make_widget<LedIndicator>},
    {"sb::ui::NumericIndicator", "Numeric indicator: a double with its unit",
     R"(<property name="ctrlId" stdset="0"><number>0</number></property>
        <property name="significantDigits" stdset="0"><number>7</number></property>
        <property name="unit" stdset="0"><string>V</string></property>)",
     "platform/ui/qt/indicators.h", make_widget<NumericIndicator>},
    {"sb::ui::CountVolts", "The volts a count field stands for",
     R"(<property name="countsOf" stdset="0"><string></string></property>
        <property name="countsPerVolt" stdset="0"><double>1.0</double></property>)",
     "platform/ui/qt/indicators.h", make_widget<CountVolts>},
};

class WidgetPlugin : public QObject, public QDesignerCustomWidgetInterface {
    Q_OBJECT
    Q_INTERFACES(QDesignerCustomWidgetInterface)
  public:
    WidgetPlugin(const WidgetEntry& entry, QObject* parent) : QObject(parent), entry_(entry) {}

    QString name() const override { return QString::fromLatin1(entry_.name); }
    QString group() const override { return QStringLiteral("SourceBench"); }
    QString toolTip() const override { return QString::fromUtf8(entry_.tool_tip); }
    QString whatsThis() const override { return toolTip(); }
    QString includeFile() const override { return QString::fromLatin1(entry_.header); }
    QIcon icon() const override { return {}; }
    bool isContainer() const override { return false; }
    QWidget* createWidget(QWidget* parent) override { return entry_.make(parent); }
    bool isInitialized() const override { return initialized_; }
    void initialize(QDesignerFormEditorInterface*) override { initialized_ = true; }
    QString domXml() const override {
        const QString plain = name().section("::", -1);
        const QString object_name = plain.left(1).toLower() + plain.mid(1);
        return QStringLiteral("<ui language=\"c++\"><widget class=\"%1\" name=\"%2\">%3</widget>"
                              "</ui>")
            .arg(name(), object_name, QString::fromUtf8(entry_.properties));
    }

  private:
    const WidgetEntry& entry_;
    bool initialized_ = false;
};

class WidgetCollection : public QObject, public QDesignerCustomWidgetCollectionInterface {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QDesignerCustomWidgetCollectionInterface")
    Q_INTERFACES(QDesignerCustomWidgetCollectionInterface)
  public:
    explicit WidgetCollection(QObject* parent = nullptr) : QObject(parent) {
        for (const WidgetEntry& entry : kWidgets)
            widgets_.append(new WidgetPlugin(entry, this));
    }
    QList<QDesignerCustomWidgetInterface*> customWidgets() const override { return widgets_; }

  private:
    QList<QDesignerCustomWidgetInterface*> widgets_;
};

} // namespace

} // namespace sb::ui

#include "widget_plugins.moc"
