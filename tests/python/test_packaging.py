# tests/python/test_packaging.py: the module installed as Python users
# install it, offline, with Debian's own tools, from a clean clone of this
# repo's committed HEAD: `pip install --no-build-isolation` into a virtual
# environment made with --system-site-packages, and a wheel from
# `python3 -m build --no-isolation --wheel` installed into another one once
# the clone is gone. Each is imported from outside every tree and
# segments. Also the import and build errors of an interpreter without
# NumPy, which must name it. Skipped where python3-build, python3-venv or
# git are missing.
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from support import ASTRONAUT, PYTHON, REPO

pytest.importorskip("build")
pytest.importorskip("ensurepip")  # Debian's python3-venv

CHECK = """
import sys, velk
print(velk.__file__)
seg = velk.segment(velk.imread(sys.argv[1]))
print(seg.n_regions, seg.labels.shape)
"""

# What the extension may link: libtiff (and the image libraries the library
# reads with) beside the C and C++ runtimes, never libvelk or a build tree.
RUNTIME = ("libtiff.so", "libpng16.so", "libjpeg.so", "libstdc++.so", "libm.so", "libgcc_s.so",
           "libc.so", "ld-linux")


def run(args, **kw):
    result = subprocess.run(list(map(str, args)), capture_output=True, text=True, **kw)
    assert result.returncode == 0, (args, result.stdout[-3000:], result.stderr[-3000:])
    return result


def clean_env():
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_FIND_LINKS")}


def venv(path):
    run([PYTHON, "-m", "venv", "--system-site-packages", path])
    return path / "bin" / "python"


def imports_from(python, env_dir, cwd):
    """Runs CHECK with PYTHON in CWD: the module must come from ENV_DIR."""
    result = run([python, "-c", CHECK, ASTRONAUT], cwd=cwd, env=clean_env())
    path, data = result.stdout.splitlines()
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    site = env_dir / "lib" / f"python{sysconfig.get_config_var('VERSION')}" / "site-packages"
    assert path == str(site / f"velk{suffix}")
    assert data == "77 (512, 512)"


@pytest.fixture
def clone(tmp_path_factory):
    """A clone of HEAD of its own, which the test may build in or remove."""
    if shutil.which("git") is None or not (REPO / ".git").exists():
        pytest.skip("not a git checkout")
    src = tmp_path_factory.mktemp("clone") / "src"
    run(["git", "clone", "--quiet", "--no-hardlinks", REPO, src])
    return src


def test_pip_install_into_a_venv(clone, tmp_path):
    python = venv(tmp_path / "env")
    run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet",
         clone / "python"], cwd=tmp_path, env=clean_env())
    imports_from(python, tmp_path / "env", tmp_path)


def test_wheel_installs_alone(clone, tmp_path):
    dist = tmp_path / "dist"
    run([PYTHON, "-m", "build", "--no-isolation", "--wheel", "--outdir", dist, clone / "python"],
        env=clean_env())
    (wheel,) = dist.glob("velk-*.whl")
    # One extension file and the metadata: nothing else to install.
    import zipfile
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        (so,) = [n for n in names if not n.startswith("velk-")]
        assert so == f"velk{sysconfig.get_config_var('EXT_SUFFIX')}"
        extension = dist / so  # not in the directory the imports run in
        extension.write_bytes(z.read(so))
    dynamic = run(["readelf", "-d", extension]).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed and all(n.startswith(RUNTIME) for n in needed), needed
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic
    # Installed once the sources and the build are gone.
    shutil.rmtree(clone)
    python = venv(tmp_path / "env")
    run([python, "-m", "pip", "install", "--no-index", "--quiet", wheel], cwd=tmp_path,
        env=clean_env())
    imports_from(python, tmp_path / "env", tmp_path)


NO_NUMPY = "import sys; sys.modules['numpy'] = None; "  # as an interpreter without it


def test_import_without_numpy_names_the_interpreter(tmp_path):
    result = subprocess.run([PYTHON, "-c", NO_NUMPY + "import velk"], capture_output=True,
                            text=True, cwd=tmp_path)
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(f"ImportError: velk needs NumPy, and the interpreter {sys.executable} "
                           "(Python "), last
    assert "initialization failed" not in result.stderr


def test_build_without_numpy_names_the_interpreter(clone, tmp_path):
    setup = clone / "python" / "setup.py"
    code = (NO_NUMPY + f"sys.argv = ['setup.py', 'build_ext', '--build-temp', {str(tmp_path)!r},"
            f" '--build-lib', {str(tmp_path)!r}]; import runpy; runpy.run_path({str(setup)!r})")
    result = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True,
                            cwd=clone / "python")
    assert result.returncode == 1
    assert (f"velk: building the module needs NumPy, and the interpreter {sys.executable}"
            in result.stderr), result.stderr
    assert not list(tmp_path.iterdir())
