// Reads a panel from the Designer form: its widgets, the control each one is, its starting state
// and the callbacks it names. Failures are thrown as LoadError with the reason a person reads.
#pragma once

#include <QWidget>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/ui.h"
#include "platform/ui/ui_model.h"

namespace sb::ui {

struct LoadError {
    std::string what;
};

// A widget as a refusal names it: its object name, or its class where it has none.
std::string describe_widget(QWidget* widget);

struct ControlKindEntry;

struct LoadedPanel {
    std::shared_ptr<PanelModel> model;
    QWidget* window; // top-level, owned by the caller
    std::map<int, QWidget*> controls;
    std::map<int, const ControlKindEntry*> kinds; // each control's row, never null
};

struct LoadRules {
    const CallbackBinding* callbacks = nullptr;
    std::size_t callback_count = 0;
    const RequiredControl* required = nullptr;
    std::size_t required_count = 0;
};

LoadedPanel load_layout(const char* file_name, int resource_id, const LoadRules& rules);

} // namespace sb::ui
