# studio/setup.py: the studio's version is the project's, from the
# CMakeLists.txt beside studio/ (the velk module it drives has the same).
import re
from pathlib import Path

from setuptools import setup

CMAKE = Path(__file__).resolve().parent.parent / "CMakeLists.txt"
found = re.search(r"project\(velk\s+VERSION\s+([0-9.]+)", CMAKE.read_text())
if not found:
    raise SystemExit(f"velk-studio: no project(velk VERSION ...) line in {CMAKE}")
setup(version=found.group(1))
