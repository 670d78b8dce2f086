// The drop-down at the end of a text or number field: the values used in this run, and Find.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace sb::ui {

// Offers the values a text or number field had when they were used, newest first, from a
// drop-down button at the field's end; picking one is as if the operator typed it.
void offer_history(QWidget* field, const std::vector<std::string>& values);
// Adds "Find…" to that drop-down, shown even before any value was used; `find` runs once the
// menu has closed.
void offer_find(QWidget* field, std::function<void()> find);

} // namespace sb::ui
