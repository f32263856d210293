# studio/setup.py: the studio's version is the project's, from velk.h's
# VELK_VERSION_* macros (the include/ beside studio/), the one source that
# the velk module it drives takes too.
import re
from pathlib import Path

from setuptools import setup

HEADER = Path(__file__).resolve().parent.parent / "include" / "velk.h"
text = HEADER.read_text()
parts = [re.search(rf"^#define VELK_VERSION_{part} ([0-9]+)$", text, re.M)
         for part in ("MAJOR", "MINOR", "PATCH")]
if not all(parts):
    raise SystemExit(f"velk-studio: no VELK_VERSION_MAJOR/MINOR/PATCH lines in {HEADER}")
setup(version=".".join(p.group(1) for p in parts))
