// Builds the widgets of a Designer form in one pass over its XML. It knows exactly the widget
// classes, layouts and properties our layout file uses; anything else is refused with its line,
// so that an edit of the form cannot lose a part unnoticed. Not made: spacers, tab stops, form
// layouts, icons, fonts, actions, signal connections and translations.
#pragma once

#include <QIODevice>
#include <QWidget>
#include <memory>

#include "platform/ui/qt/layout_loader.h"

namespace sb::ui {

// The form's top-level widget with every panel inside it; throws LoadError.
std::unique_ptr<QWidget> build_form(QIODevice& file);

} // namespace sb::ui
