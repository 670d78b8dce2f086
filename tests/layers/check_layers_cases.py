#!/usr/bin/env python3
"""scripts/check-layers on small made-up trees: each row a tree, whether the checker passes it,
and what its refusal must name."""
import pathlib
import subprocess
import sys
import tempfile

CHECKER = pathlib.Path(sys.argv[1])

OWNERS = {
    "state/readings.cpp": "namespace { std::mutex reading_lock; }\n",
    "links/meter_io.cpp": "namespace { std::mutex meter_exchange_lock; }\n",
    "measurement/sweep_state.cpp": "namespace { std::mutex sweep_values_lock; }\n",
}

CASES = [
    ("each owner alone takes its lock", {}, True, []),
    ("a second taker of the readings' lock",
     {"measurement/measure.cpp": "void f() { std::lock_guard lock(reading_lock); }\n"},
     False, ["measurement/measure.cpp: names reading_lock, which only state/readings.cpp"]),
    ("a second taker of the meter lock, in the top floor",
     {"app/main.cpp": "void f() { std::lock_guard lock(meter_exchange_lock); }\n"},
     False, ["app/main.cpp: names meter_exchange_lock"]),
    ("the owner's header handing its lock out",
     {"links/meter_io.h": "extern std::mutex meter_exchange_lock;\n"},
     False, ["links/meter_io.h: names meter_exchange_lock"]),
    ("a test reaching for the sweep lock",
     {"tests/measurement/test_x.cpp": "extern std::mutex sweep_values_lock;\n"},
     False, ["tests/measurement/test_x.cpp: names sweep_values_lock"]),
    ("two takers in one file, both named",
     {"measurement/acquisition.cpp": "// reading_lock, then sweep_values_lock\n"},
     False, ["names reading_lock", "names sweep_values_lock"]),
    ("a longer name that holds a lock's name", {"measurement/x.cpp": "int reading_lock_count;\n"},
     True, []),
    ("an include up the floors", {"state/x.h": '#include "links/meter_io.h"\n'}, False,
     ["state/x.h: includes links/meter_io.h"]),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {**OWNERS, **files}.items():
            path = pathlib.Path(root, rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(CHECKER), root], capture_output=True, text=True)
        return done.returncode, done.stderr


def main():
    failures = 0
    for name, files, passes, named in CASES:
        code, stderr = run(files)
        wrong = []
        if (code == 0) != passes:
            wrong.append(f"exit {code}, expected {'0' if passes else 'a refusal'}")
        wrong += [f"refusal does not name '{text}'" for text in named if text not in stderr]
        if wrong:
            failures += 1
            print(f"FAIL {name}: {'; '.join(wrong)}\n{stderr}", file=sys.stderr)
    print(f"{len(CASES) - failures}/{len(CASES)} cases")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
