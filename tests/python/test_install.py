# tests/python/test_install.py: the README's install of the Python module,
# from a clean clone of this repo's committed HEAD into a temporary prefix:
# configure (tests off, to save time), build, `cmake --install build
# --component python`, then import the installed module from outside the
# source tree and segment with it. A file the install forgets, a wrong
# destination or a module that needs the build tree shows up here. Skipped
# when the source is not a git checkout.
import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

from support import ASTRONAUT, PYTHON, REPO

CHECK = """
import sys, velk
print(velk.__file__)
seg = velk.segment(velk.imread(sys.argv[1]))
print(seg.n_regions, seg.labels.shape)
"""


def run(args, **kw):
    result = subprocess.run(list(map(str, args)), capture_output=True, text=True, **kw)
    assert result.returncode == 0, (args, result.stdout[-3000:], result.stderr[-3000:])
    return result


def test_install_from_a_clean_clone(tmp_path):
    if shutil.which("git") is None or not (REPO / ".git").exists():
        pytest.skip("not a git checkout")
    src, build, prefix = tmp_path / "src", tmp_path / "build", tmp_path / "prefix"
    run(["git", "clone", "--quiet", "--no-hardlinks", REPO, src])
    run(["cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DVELK_BUILD_TESTS=OFF"])
    run(["cmake", "--build", build, "-j", "4"])
    run(["cmake", "--install", build, "--component", "python", "--prefix", prefix])

    version = sysconfig.get_config_var("VERSION")
    site = prefix / "lib" / f"python{version}" / "dist-packages"
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    installed = sorted(p.relative_to(prefix) for p in prefix.rglob("*") if p.is_file())
    # The module, and the studio beside it: its package and its script.
    studio = sorted((site / p.relative_to(REPO / "studio")).relative_to(prefix)
                    for p in (REPO / "studio" / "velk_studio").rglob("*")
                    if p.is_file() and "__pycache__" not in p.parts)
    assert installed == sorted([(site / f"velk{suffix}").relative_to(prefix),
                                Path("bin/velk-studio"), *studio])

    # Outside every tree, with the build gone: only the installed file counts.
    shutil.rmtree(build)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    result = run([PYTHON, "-c", CHECK, ASTRONAUT], cwd=tmp_path, env=env)
    path, data = result.stdout.splitlines()
    assert path == str(site / f"velk{suffix}")
    assert data == "77 (512, 512)"
    result = run([PYTHON, prefix / "bin" / "velk-studio", "--help"], cwd=tmp_path, env=env)
    assert "--port" in result.stdout
