// libFuzzer target: any bytes as the layout file. Loading must fail with its message or give a
// panel whose controls work; it must never crash, hang or leave a half-made panel behind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/callback_table.h"
#include "platform/system/runtime.h"
#include "platform/ui/ui.h"
#include "state/control_map.h"

namespace {

std::string layout_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (InitCVIRTEEx(0, *argv, 0) == 0)
        std::abort();
    RegisterCallbacks(kCallbackTable, kCallbackTableSize);
    RequireControls(kRequiredControls, kRequiredControlsSize);
    layout_path = "/tmp/sourcebench-fuzz-layout-" + std::to_string(getpid()) + ".uir";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (std::FILE* file = std::fopen(layout_path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    for (int resource : {1, 2}) {
        const int panel = LoadPanel(0, layout_path.c_str(), resource);
        if (panel < 0)
            continue;
        // Whatever loaded must answer for its controls, or refuse cleanly.
        int value = 0;
        char text[64];
        GetCtrlVal(panel, 6, &value);
        GetCtrlVal(panel, 9, text);
        SetCtrlVal(panel, 35, "1");
        PlotStripChartPoint(panel, 4, 1.0);
        SetAttributeForCtrls(panel, ATTR_DIMMED, 1, 3, 5, 4, 11);
        if (DiscardPanel(panel) != 0)
            std::abort();
    }
    return 0;
}
