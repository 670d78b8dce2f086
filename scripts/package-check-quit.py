# SPDX-License-Identifier: GPL-3.0-or-later
# Prints the screen position (x y) of the centre of sourcebench's Quit button, as a screen
# reader finds it over AT-SPI, for scripts/package-check to click. Waits up to 20 s for it.
import sys
import time

import pyatspi


def find_quit(node):
    if node.getRoleName() == "push button" and node.name == "Quit":
        return node
    for i in range(node.childCount):
        found = find_quit(node.getChildAtIndex(i))
        if found is not None:
            return found
    return None


deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and "sourcebench" in (app.name or "").lower():
            button = find_quit(app)
            if button is not None:
                box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                if box.width > 0 and box.height > 0:
                    print(box.x + box.width // 2, box.y + box.height // 2)
                    sys.exit(0)
    time.sleep(0.5)
sys.exit("package-check: no Quit button found over AT-SPI")
