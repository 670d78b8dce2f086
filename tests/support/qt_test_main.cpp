// GoogleTest main for tests that need the operator interface: the offscreen platform, the
// program's callback table and the real layout file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/callback_table.h"
#include "platform/system/runtime.h"
#include "platform/ui/ui.h"
#include "state/control_map.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (InitCVIRTEEx(0, argv, 0) == 0)
        return 2;
    RegisterCallbacks(kCallbackTable, kCallbackTableSize);
    RequireControls(kRequiredControls, kRequiredControlsSize);
    return RUN_ALL_TESTS();
}
