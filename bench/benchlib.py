"""bench/benchlib.py: what the benchmark scripts share (run.sh, models.sh
and quality/run.py): the choice of the core to pin the measured processes
to."""
import os
import time


def idlest_core():
    """The allowed core with the most idle time over one second."""
    def idle():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name = line.split()[0]
                if name.startswith("cpu") and name != "cpu":
                    v = [int(x) for x in line.split()[1:]]
                    out[int(name[3:])] = v[3] + v[4]
        return out
    a = idle()
    time.sleep(1.0)
    b = idle()
    allowed = os.sched_getaffinity(0)
    return max((c for c in b if c in allowed and c in a), key=lambda c: b[c] - a[c])
