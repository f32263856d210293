# tests/studio/test_server.py: the studio's server over plain HTTP. Who may
# use it (the token, the Host), what a request may reach (its own routes,
# never a path on disk), the limits, the errors the page shows, and the
# files it hands out against the command line's, byte for byte.
import http.client
import io
import json
import os
import re
import shutil
import shlex
import zipfile

import numpy as np
import pytest
import tifffile
import velk
from PIL import Image

from conftest import ASTRONAUT, run_command, start_studio
from velk_studio import files


def request(studio, method, path, body=None, headers=None, token=True):
    if token:
        path += ("&" if "?" in path else "?") + "token=" + studio.token
    connection = http.client.HTTPConnection("127.0.0.1", studio.port, timeout=60)
    all_headers = {"Host": f"127.0.0.1:{studio.port}"}
    all_headers.update(headers or {})
    connection.request(method, path, body=body, headers=all_headers)
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def segment(studio, markers=None, query="k=1"):
    body = b"" if markers is None else np.ascontiguousarray(markers, np.uint8).tobytes()
    status, data = request(studio, "POST", "/api/segment?" + query, body)
    assert status == 200, data
    length = int.from_bytes(data[:4], "little")
    return json.loads(data[4:4 + length])


def strokes(shape):
    markers = np.zeros(shape, np.uint8)
    markers[300:320, 80:100] = 1  # the suit
    markers[40:50, 200:260] = 2  # the wall
    return markers


NO_HOST = {"Host": "evil.example"}


@pytest.mark.parametrize("method,path,body,headers,token,status", ids=lambda v: str(v)[:40], argvalues=[
    ("GET", "/", None, {}, False, 403),
    ("GET", "/?token=wrong", None, {}, False, 403),
    ("GET", "/api/state", None, {"X-Velk-Token": "x" * 43}, False, 403),
    ("GET", "/", None, {}, True, 200),
    ("GET", "/api/state", None, {}, True, 200),
    ("GET", "/", None, NO_HOST, True, 403),
    ("GET", "/", None, {"Host": "localhost:1"}, True, 403),
    ("GET", "/../../../../etc/passwd", None, {}, True, 404),
    ("GET", "/static/index.html", None, {}, True, 404),
    ("GET", "/studio.js/../server.py", None, {}, True, 404),
    ("GET", "/%2e%2e/velk_studio/server.py", None, {}, True, 404),
    ("GET", "/download/../../../etc/passwd", None, {}, True, 404),
    ("GET", "/download/server.py", None, {}, True, 404),
    ("POST", "/api/segment?k=0", b"", {}, True, 400),
    ("POST", "/api/segment?k=abc", b"", {}, True, 400),
    ("POST", "/api/segment?k=1&z=-5", b"", {}, True, 400),
    ("POST", "/api/segment?style=7", b"", {}, True, 400),
    ("POST", "/api/segment", b"\x01" * 10, {}, True, 400),
    ("POST", "/api/segment", 512 * 512 + 1, {}, True, 413),  # a body of that many bytes
    ("POST", "/api/segment", b"", NO_HOST, True, 403),
    ("POST", "/api/select", b"[[1, 2], [3]", {}, True, 400),
    ("POST", "/api/nothing", b"", {}, True, 404),
])
def test_the_gate(studio, method, path, body, headers, token, status):
    if isinstance(body, int):
        body = bytes(body)
    got, data = request(studio, method, path, body, headers, token)
    assert got == status, data[:200]
    if status != 200:
        message = json.loads(data)["error"]
        assert message and "Traceback" not in message


def test_the_gate_for_posts(studio):
    # A POST without a length is refused before anything is read.
    connection = http.client.HTTPConnection("127.0.0.1", studio.port, timeout=60)
    connection.putrequest("POST", "/api/segment?token=" + studio.token, skip_host=True)
    connection.putheader("Host", f"127.0.0.1:{studio.port}")
    connection.endheaders()
    response = connection.getresponse()
    assert response.status == 411
    connection.close()


def test_downloads_are_the_command_lines_files(studio, tmp_path):
    markers = strokes((512, 512))
    summary = segment(studio, markers, "k=0.5")
    assert summary["models"] == 2 and summary["regions"] > 2
    workdir = tmp_path / "cli"
    workdir.mkdir()
    downloads = {}
    for name in ["labels.tif", "regions.csv", "adjacency.csv", "markers.tif", "models.zip",
                 "command.txt"]:
        status, data = request(studio, "GET", "/download/" + name)
        assert status == 200, (name, data[:200])
        downloads[name] = data
    command = downloads["command.txt"].decode().strip()
    assert command == summary["command"]
    assert "-k 0.5" in command and "-m markers.tif" in command
    (workdir / "markers.tif").write_bytes(downloads["markers.tif"])
    run_command(command, ASTRONAUT, workdir)
    for name in ["labels.tif", "regions.csv", "adjacency.csv"]:
        assert (workdir / name).read_bytes() == downloads[name], name
    assert np.array_equal(tifffile.imread(workdir / "markers.tif"), markers)
    # The model files give the run the marker image gives.
    models = tmp_path / "models"
    models.mkdir()
    (models / "astronaut.tif").write_bytes(ASTRONAUT.read_bytes())
    with zipfile.ZipFile(io.BytesIO(downloads["models.zip"])) as archive:
        assert sorted(archive.namelist()) == ["astronaut.tif_modele1.txt",
                                              "astronaut.tif_modele2.txt"]
        archive.extractall(models)
    words = shlex.split(command)
    words = [w for w in words if w not in ("-m", "markers.tif")]
    words[words.index("-s") - 0:words.index("-s")] = ["-M", "2"]
    run_command(" ".join(shlex.quote(w) for w in words).replace(str(ASTRONAUT), "astronaut.tif"),
                models / "astronaut.tif", models)
    assert (models / "labels.tif").read_bytes() == downloads["labels.tif"]


@pytest.mark.parametrize("query,options", [
    ("k=0.01&z=10", "-k 0.01 -z 10"),  # superpixels
    ("k=1&z=0", "-z 0"),  # no sweep
    ("k=2&z=classic", "-k 2.0"),
])
def test_minimum_region_size(studio, tmp_path, query, options):
    summary = segment(studio, None, query)
    assert f"velk -S 2 {options} -L" in summary["command"]
    run_command(summary["command"], ASTRONAUT, tmp_path)
    assert (tmp_path / "labels.tif").read_bytes() == request(studio, "GET", "/download/labels.tif")[1]
    assert summary["regions"] == len((tmp_path / "regions.csv").read_text().splitlines()) - 1


def test_mask_and_cutout_follow_the_selection(studio):
    segment(studio, strokes((512, 512)), "k=1")
    points = [[310, 90], [5, 5]]
    assert request(studio, "POST", "/api/select", json.dumps(points).encode())[0] == 200
    labels = velk_labels(studio)
    chosen = {labels[r, c] for r, c in points}
    expected = np.isin(labels, list(chosen))
    status, data = request(studio, "GET", "/download/mask.png")
    assert status == 200
    mask = np.asarray(Image.open(io.BytesIO(data)))
    assert mask.dtype == np.uint8 and mask.shape == (512, 512)
    assert np.array_equal(mask, expected * 255)
    status, data = request(studio, "GET", "/download/cutout.png")
    cutout = np.asarray(Image.open(io.BytesIO(data)))
    assert cutout.shape == (512, 512, 4)
    assert np.array_equal(cutout[..., 3], expected * 255)
    pixels = velk.imread(ASTRONAUT)
    assert np.array_equal(cutout[expected][:, :3], pixels[expected][:, :3])
    assert not cutout[~expected].any()


def velk_labels(studio):
    status, data = request(studio, "GET", "/download/labels.tif")
    assert status == 200
    return tifffile.imread(io.BytesIO(data))


def test_a_large_image_is_previewed_and_downloaded_whole(tmp_path):
    pixels = velk.imread(ASTRONAUT)[..., :3]
    large = np.tile(pixels, (3, 3, 1))[:1300, :1200]  # 1.56 Mpx, above the preview's bound
    path = tmp_path / "large.tif"
    tifffile.imwrite(path, np.ascontiguousarray(large), photometric="rgb")
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    studio = start_studio(path, tmpdir)
    try:
        markers = np.zeros((1300, 1200), np.uint8)
        markers[310:330, 80:100] = 1
        summary = segment(studio, markers)
        assert summary["preview"] and summary["scale"] == 2
        assert (summary["work_height"], summary["work_width"]) == (650, 600)
        status, data = request(studio, "GET", "/download/labels.tif")
        workdir = tmp_path / "cli"
        workdir.mkdir()
        (workdir / "markers.tif").write_bytes(request(studio, "GET", "/download/markers.tif")[1])
        run_command(summary["command"], path, workdir)
        assert (workdir / "labels.tif").read_bytes() == data
    finally:
        assert studio.stop() == 0
    assert list(tmpdir.iterdir()) == []


def test_open_another_image_and_a_refused_one(studio, tmp_path):
    small = np.zeros((20, 30, 3), np.uint8)
    small[:, 15:] = 200
    buffer = io.BytesIO()
    tifffile.imwrite(buffer, small, photometric="rgb")
    status, data = request(studio, "POST", "/api/open?name=two%20halves.tif", buffer.getvalue())
    assert status == 200, data
    summary = json.loads(data)
    assert (summary["width"], summary["height"], summary["name"]) == (30, 20, "two halves.tif")
    assert "-s 'two halves.tif'" in summary["command"]
    assert segment(studio)["regions"] == 2
    status, data = request(studio, "POST", "/api/open?name=notes.txt", b"not an image at all")
    assert status == 400
    assert "notes.txt" in json.loads(data)["error"]
    # The refused file changed nothing: the earlier image is still open.
    assert json.loads(request(studio, "GET", "/api/state")[1])["width"] == 30


def test_a_png_opened_from_the_page_gives_the_command_lines_files(studio, tmp_path):
    png = tmp_path / "photo.png"
    Image.fromarray(velk.imread(ASTRONAUT)[200:300, 100:260, :3]).save(png)
    status, data = request(studio, "POST", "/api/open?name=photo.png", png.read_bytes())
    assert status == 200, data
    markers = np.zeros((100, 160), np.uint8)
    markers[10:20, 10:30] = 1
    summary = segment(studio, markers, "k=0.5&z=10")
    (tmp_path / "markers.tif").write_bytes(request(studio, "GET", "/download/markers.tif")[1])
    run_command(summary["command"], png, tmp_path)
    for name in ["labels.tif", "regions.csv", "adjacency.csv"]:
        assert (tmp_path / name).read_bytes() == request(studio, "GET", "/download/" + name)[1]


def test_sigterm_leaves_no_file(tmp_path):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    studio = start_studio(ASTRONAUT, tmpdir)
    segment(studio, strokes((512, 512)))
    assert list(tmpdir.iterdir())  # the studio's own folder while it runs
    studio.process.terminate()
    assert studio.process.wait(timeout=30) == 0
    assert list(tmpdir.iterdir()) == []


@pytest.mark.parametrize("values,bits", [(255, 8), (256, 16), (65535, 16)])
def test_marker_tiff_is_what_velk_reads(tmp_path, values, bits):
    markers = np.zeros((7, 5), np.int64)
    markers[1, 2] = values
    markers[6, 4] = 1
    path = tmp_path / "m.tif"
    path.write_bytes(files.marker_tiff(markers))
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        assert page.bitspersample == bits and page.samplesperpixel == 1
        assert np.array_equal(page.asarray(), markers)


def test_png_round_trip():
    grey = (np.arange(35, dtype=np.uint8) * 7).reshape(5, 7)
    rgba = np.dstack([grey, grey[::-1], grey // 2, 255 - grey])
    for pixels in (grey, rgba):
        back = np.asarray(Image.open(io.BytesIO(files.png(pixels))))
        assert np.array_equal(back, pixels)



def test_installs_as_a_package(tmp_path):
    """pip installs the studio offline into a virtual environment that sees
    Debian's packages; its velk-studio script starts and answers --help."""
    import subprocess
    import sys

    from conftest import REPO

    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)],
                   check=True)
    source = tmp_path / "src" / "studio"  # with the velk.h that gives the version
    shutil.copytree(REPO / "studio", source, ignore=shutil.ignore_patterns("__pycache__"))
    (source.parent / "include").mkdir()
    shutil.copy(REPO / "include" / "velk.h", source.parent / "include")
    result = subprocess.run([str(env_dir / "bin" / "pip"), "install", "--no-index",
                             "--no-build-isolation", "--no-deps", str(source)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    # Nothing from the repo on the path: what runs is what was installed.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([str(env_dir / "bin" / "velk-studio"), "--help"],
                            capture_output=True, text=True, cwd=tmp_path, env=env)
    assert result.returncode == 0 and "--port" in result.stdout, result.stderr
    # The page comes with it.
    probe = ("import velk_studio.server as s; print(sorted(s._load_static()))")
    result = subprocess.run([str(env_dir / "bin" / "python"), "-c", probe],
                            capture_output=True, text=True, cwd=tmp_path, env=env)
    assert result.returncode == 0 and "/studio.js" in result.stdout, result.stderr
    assert str(env_dir) in subprocess.run(
        [str(env_dir / "bin" / "python"), "-c", "import velk_studio; print(velk_studio.__file__)"],
        capture_output=True, text=True, cwd=tmp_path, env=env).stdout
    version = subprocess.run(
        [str(env_dir / "bin" / "python"), "-c",
         "import importlib.metadata as m; print(m.version('velk-studio'))"],
        capture_output=True, text=True, cwd=tmp_path, env=env).stdout.strip()
    header = (REPO / "include" / "velk.h").read_text()
    assert version == ".".join(re.search(rf"^#define VELK_VERSION_{part} ([0-9]+)$", header,
                                         re.M).group(1) for part in ("MAJOR", "MINOR", "PATCH"))
