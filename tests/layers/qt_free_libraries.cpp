// Linked with every library that must need no Qt, each whole: that it links at all is the check.
// Run, it shows that the operator interface answers a popup with no toolkit view linked in.
#include <cstdio>

#include "platform/ui/ui.h"

int main() {
    if (MessagePopup("Error", "no view") != UI_ERROR_NO_VIEW) {
        std::fprintf(stderr, "a popup without a view did not say so\n");
        return 1;
    }
    return 0;
}
