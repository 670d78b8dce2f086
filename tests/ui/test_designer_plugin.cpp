// The Designer plugin as Designer meets it: loaded through QPluginLoader from the built file, it
// offers our four widget classes under the names the layout file uses, creates each, and gives
// Designer a starting form for each that names the header the layout file names.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QWidget>
#include <QXmlStreamReader>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

// The custom widgets the shipped layout declares: class to header.
std::map<std::string, std::string> declared_in_layout() {
    QFile file(SOURCEBENCH_LAYOUT);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    std::map<std::string, std::string> declared;
    std::string class_name;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("class"))
            class_name = xml.readElementText().toStdString();
        else if (xml.name() == QLatin1String("header"))
            declared[class_name] = xml.readElementText().toStdString();
    }
    return declared;
}

TEST(DesignerPlugin, LoadsAndCreatesEachOfOurWidgetsUnderItsLayoutName) {
    QPluginLoader loader(SOURCEBENCH_DESIGNER_PLUGIN);
    ASSERT_TRUE(loader.load()) << loader.errorString().toStdString();
    auto* collection = qobject_cast<QDesignerCustomWidgetCollectionInterface*>(loader.instance());
    ASSERT_NE(collection, nullptr);
    const std::map<std::string, std::string> declared = declared_in_layout();
    std::map<std::string, std::string> offered;
    for (QDesignerCustomWidgetInterface* widget : collection->customWidgets()) {
        const std::string name = widget->name().toStdString();
        SCOPED_TRACE(name);
        offered[name] = widget->includeFile().toStdString();
        EXPECT_EQ(widget->includeFile().toStdString(),
                  declared.count(name) ? declared.at(name) : "");
        EXPECT_FALSE(widget->isContainer());
        std::unique_ptr<QWidget> made(widget->createWidget(nullptr));
        ASSERT_NE(made, nullptr);
        // Designer takes a widget whose class is not the name it was offered under for a
        // mismatch, and writes that other name into the file.
        EXPECT_EQ(made->metaObject()->className(), name);
        made->resize(made->sizeHint().expandedTo({40, 20}));
        made->show();
        QApplication::processEvents();
        // Designer reads the starting form; each of the program's own properties is dynamic.
        QXmlStreamReader dom(widget->domXml());
        bool names_class = false;
        while (!dom.atEnd()) {
            dom.readNext();
            if (dom.isStartElement() && dom.name() == QLatin1String("widget"))
                names_class = dom.attributes().value("class") == widget->name();
        }
        EXPECT_FALSE(dom.hasError()) << dom.errorString().toStdString();
        EXPECT_TRUE(names_class);
        const QRegularExpression own(
            R"re(<property name="(ctrlId|title|axisLabel|unit|significantDigits|countsOf|countsPerVolt)">)re");
        EXPECT_FALSE(own.match(widget->domXml()).hasMatch()) << widget->domXml().toStdString();
    }
    EXPECT_EQ(offered, declared);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
