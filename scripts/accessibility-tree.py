# Dumps the AT-SPI tree of a running sourcebench: role, name, states, text, description.
import pyatspi, sys
desktop = pyatspi.Registry.getDesktop(0)
def dump(node, depth=0):
    try:
        name = node.name; role = node.getRoleName()
        states = [pyatspi.stateToString(s) for s in node.getState().getStates() if pyatspi.stateToString(s) in ('checked','checkable','read only','enabled','sensitive','editable')]
        try:
            text = node.queryText().getText(0,-1)
        except Exception:
            text = ''
        desc = node.description
        print('  '*depth + f'{role}: "{name}" {states} text="{text}" desc="{desc}"')
        for i in range(node.childCount):
            dump(node.getChildAtIndex(i), depth+1)
    except Exception as e:
        print('  '*depth + 'ERR', e)
for app in desktop:
    if app and 'sourcebench' in (app.name or '').lower():
        dump(app)
