"""Module calls made in a child process whose address space is capped a
little above its size at start: a call that allocates before checking what
it was asked for fails there instead of exhausting the machine."""

from __future__ import annotations

import pickle
import subprocess
import sys
from pathlib import Path
from typing import Any

CHILD = """
import pickle, resource, sys
import cpp_sdk

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

with open(sys.argv[1], "rb") as f:
    calls = pickle.load(f)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (1 << 30), resource.RLIM_INFINITY))
outcomes = []
for name, args in calls:
    try:
        getattr(cpp_sdk, name)(*args)
        outcomes.append(("returned", ""))
    except Exception as exc:
        outcomes.append((type(exc).__name__, str(exc)))
with open(sys.argv[2], "wb") as f:
    pickle.dump(outcomes, f)
"""


def run_capped(calls: list[tuple[str, tuple[Any, ...]]], tmp_path: Path) -> tuple[list[tuple[str, str]], str]:
    """(exception class name or "returned", message) per call, and the child's stdout."""
    calls_file, outcomes_file = tmp_path / "calls.pickle", tmp_path / "outcomes.pickle"
    calls_file.write_bytes(pickle.dumps(calls))
    child = subprocess.run([sys.executable, "-c", CHILD, str(calls_file), str(outcomes_file)],
                           capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
    outcomes: list[tuple[str, str]] = pickle.loads(outcomes_file.read_bytes())
    return outcomes, child.stdout
