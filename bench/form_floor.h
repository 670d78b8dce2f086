// Qt's form loader building the program's layout file as the program does, for the floors that
// do the program's work with nothing of ours. None of our widget classes is known here: the
// loader makes the class each one extends in the file (a line edit, a label, a plain widget
// where a chart is).
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QUiLoader>
#include <QWidget>
#include <cstdio>
#include <memory>

namespace sb::bench {

struct LoadedPanels {
    std::unique_ptr<QWidget> root;
    QWidget* main_panel = nullptr;
    QWidget* charts = nullptr;
};

// Both panels of `layout`, or no root after telling why, under `who`.
inline LoadedPanels load_panels(const char* layout, const char* who) {
    // As the program does: the form needs no Designer plugin, and scanning for them is slow.
    const QStringList paths = QCoreApplication::libraryPaths();
    QCoreApplication::setLibraryPaths({});
    QUiLoader loader;
    QCoreApplication::setLibraryPaths(paths);
    loader.clearPluginPaths();
    QFile file(layout);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: %s cannot be read\n", who, layout);
        return {};
    }
    LoadedPanels loaded;
    loaded.root.reset(loader.load(&file));
    if (loaded.root) {
        loaded.main_panel = loaded.root->findChild<QWidget*>("PANEL");
        loaded.charts = loaded.root->findChild<QWidget*>("CHARTS");
    }
    if (!loaded.main_panel || !loaded.charts) {
        std::fprintf(stderr, "%s: the layout did not load: %s\n", who,
                     qPrintable(loader.errorString()));
        return {};
    }
    return loaded;
}

} // namespace sb::bench
