// Every widget class of ours, for code that meets them all (the loader, the panel view, the
// tests); each lives in a file of its own, which the layout file names for it.
#pragma once

#include "platform/ui/qt/chart_actions.h"
#include "platform/ui/qt/field_menu.h"
#include "platform/ui/qt/group_box.h"
#include "platform/ui/qt/indicators.h"
#include "platform/ui/qt/label_holder.h"
#include "platform/ui/qt/led_indicator.h"
#include "platform/ui/qt/readable.h"
#include "platform/ui/qt/strip_chart.h"
#include "platform/ui/qt/xy_chart.h"
