"""velk_studio.server: the studio's HTTP server over the velk module.

One server holds one image at a time, its strokes (a marker raster the page
sends whole), the last settings and the last segmentation. It listens on the
loopback address only and answers only requests that carry its token, so
neither another user of the machine nor a web page in the same browser can
drive it; the files it serves are its own page and what it makes in memory.
No part of a request's path reaches the file system.
"""

import hmac
import http.server
import json
import math
import os
import re
import secrets
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse
from importlib import resources

import numpy as np

from . import files

# Above this many pixels the page paints on a reduced preview, so that a
# stroke still comes back within a blink; every download segments the full
# image.
PREVIEW_PIXELS = 1_500_000
MAX_JSON_BYTES = 1 << 20
MAX_UPLOAD_BYTES = 512 << 20
MAX_MODELS = 255  # the page's markers are bytes
STATIC_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/studio.js": ("studio.js", "text/javascript; charset=utf-8"),
    "/studio.css": ("studio.css", "text/css; charset=utf-8"),
}


PUBLIC_FILES = ("/studio.js", "/studio.css", "/favicon.ico")


class StudioError(Exception):
    """A request the studio refuses, with the status and the words the page shows."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _load_static():
    base = resources.files(__package__).joinpath("static")
    return {route: (base.joinpath(name).read_bytes(), kind)
            for route, (name, kind) in STATIC_FILES.items()}


def _velk():
    import velk  # imported late, so that --help works without the module

    return velk


def _supports(function, argument):
    return argument in (function.__doc__ or "")


class Settings:
    """What the page asked for: coarseness, minimum region size (None: the
    classic rule) and the rendering."""

    def __init__(self, coarseness=1.0, min_size=None):
        self.coarseness = coarseness
        self.min_size = min_size

    @classmethod
    def from_query(cls, query):
        coarseness = _number(query, "k", 1.0)
        if not (coarseness > 0 and math.isfinite(coarseness)):
            raise StudioError(400, "the coarseness must be a finite number greater than 0")
        min_size = query.get("z", [""])[0]
        if min_size in ("", "classic"):
            min_size = None
        else:
            if not re.fullmatch(r"[0-9]{1,10}", min_size):
                raise StudioError(400, "the minimum region size must be a whole number of pixels")
            min_size = int(min_size)
        return cls(coarseness, min_size)

    def options(self):
        """The command line's options for these settings."""
        words = ["-k", _decimal(self.coarseness)] if self.coarseness != 1.0 else []
        if self.min_size is not None:
            words += ["-z", str(self.min_size)]
        return words


def _decimal(value):
    return repr(float(value))


def _style(query):
    """The rendering a request asks for, 0 to 3 (velk -S)."""
    style = query.get("style", ["0"])[0]
    if style not in ("0", "1", "2", "3"):
        raise StudioError(400, "style must be 0, 1, 2 or 3")
    return int(style)


def _number(query, name, default):
    text = query.get(name, [""])[0]
    if text == "":
        return default
    if not re.fullmatch(r"[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?", text):
        raise StudioError(400, f"{name} must be a decimal number")
    return float(text)


class Image:
    """The image being worked on: where velk reads it from, its pixels as
    velk sees them, and the reduced copy the page paints on when it is large."""

    def __init__(self, path, display_name):
        velk = _velk()
        self.path = path
        self.name = display_name
        self.pixels = velk.imread(path)
        self.height, self.width = self.pixels.shape[:2]
        self.scale = 1
        pixels = self.width * self.height
        if pixels > PREVIEW_PIXELS:
            self.scale = math.ceil(math.sqrt(pixels / PREVIEW_PIXELS))
        self.preview = _reduce_mean(self.pixels, self.scale) if self.scale > 1 else None

    @property
    def work_shape(self):
        if self.scale == 1:
            return self.height, self.width
        return self.preview.shape[:2]


def classic_min_size(width, height):
    """The command line's sweep threshold when -z is not given, for the page
    to show beside its slider."""
    return 10 if width <= 128 or height <= 128 else (width // 128) * 10


def _reduce_mean(pixels, scale):
    """PIXELS reduced by SCALE in each direction, each output pixel the mean
    of its block (blocks cut at the right and bottom edges count what they hold)."""
    h, w = pixels.shape[:2]
    oh, ow = -(-h // scale), -(-w // scale)
    padded = np.zeros((oh * scale, ow * scale, pixels.shape[2]), np.float64)
    weight = np.zeros((oh * scale, ow * scale, 1), np.float64)
    padded[:h, :w] = pixels
    weight[:h, :w] = 1
    sums = padded.reshape(oh, scale, ow, scale, -1).sum(axis=(1, 3))
    counts = weight.reshape(oh, scale, ow, scale, 1).sum(axis=(1, 3))
    return np.ascontiguousarray((sums / counts + 0.5).astype(np.uint8))


def _reduce_markers(markers, scale):
    """The markers on the preview: a block takes the largest model in it, so
    that a thin stroke survives the reduction."""
    h, w = markers.shape
    oh, ow = -(-h // scale), -(-w // scale)
    padded = np.zeros((oh * scale, ow * scale), markers.dtype)
    padded[:h, :w] = markers
    return padded.reshape(oh, scale, ow, scale).max(axis=(1, 3))


class Studio:
    """The state one server keeps, behind one lock: requests are served on
    threads, and a run's results are read by one request at a time."""

    def __init__(self, image_path, workdir):
        self.lock = threading.Lock()
        self.workdir = workdir
        self.uploads = 0
        self.open(image_path, os.path.basename(image_path))
        self.display_path = image_path

    def open(self, path, name):
        image = Image(path, name)
        self.image = image
        self.markers = np.zeros((image.height, image.width), np.uint8)
        self.settings = Settings()
        self.selection = []  # (row, column) points: the regions holding them make the mask
        self.segmentation = None  # of the working image (the preview when there is one)
        self.full = None  # the full image's, for the downloads; None until asked
        self.seconds = 0.0
        self.sequence = 0

    # -- segmenting -----------------------------------------------------------------------

    def _segment(self, pixels, markers, settings):
        velk = _velk()
        kwargs = {"coarseness": settings.coarseness}
        if markers is not None and markers.any():
            kwargs["markers"] = markers
        if settings.min_size is not None:
            if not _supports(velk.segment, "min_size"):
                raise StudioError(400, "this velk module has no minimum region size")
            kwargs["min_size"] = settings.min_size
        try:
            return velk.segment(pixels, **kwargs)
        except (ValueError, TypeError, OSError, RuntimeError) as error:
            raise StudioError(400, str(error)) from None
        except MemoryError as error:
            raise StudioError(507, f"not enough memory: {error}") from None

    def segment(self, markers, settings):
        image = self.image
        self.markers = markers
        self.settings = settings
        self.full = None
        started = time.perf_counter()
        if image.scale == 1:
            # The file itself, so that the run keeps its Orientation for the label map.
            self.segmentation = self._segment(image.path, markers, settings)
            self.full = self.segmentation
        else:
            # The preview's sweep takes the regions the full image's would,
            # by area: the threshold shrinks with the square of the scale.
            full = (classic_min_size(image.width, image.height) if settings.min_size is None
                    else settings.min_size)
            preview = Settings(settings.coarseness, round(full / image.scale**2))
            work = _reduce_markers(markers, image.scale)
            self.segmentation = self._segment(image.preview, work, preview)
        self.seconds = time.perf_counter() - started
        self.sequence += 1
        return self.segmentation

    def full_segmentation(self):
        if self.full is None:
            self.full = self._segment(self.image.path, self.markers, self.settings)
        return self.full

    # -- what the page shows and takes away -----------------------------------------------------

    def summary(self):
        seg = self.segmentation
        image = self.image
        work_h, work_w = image.work_shape
        return {
            "name": image.name,
            "width": image.width,
            "height": image.height,
            "work_width": work_w,
            "work_height": work_h,
            "preview": image.scale > 1,
            "scale": image.scale,
            "regions": None if seg is None else int(seg.n_regions),
            "models": None if seg is None else int(seg.n_models),
            "seconds": self.seconds,
            "sequence": self.sequence,
            "min_size": _supports(_velk().segment, "min_size"),
            "classic_min_size": classic_min_size(image.width, image.height),
            "command": self.command(),
        }

    def command(self):
        """The command line that writes the studio's label map, table and
        image for the current settings and strokes."""
        words = ["velk", "-S", "2", *self.settings.options()]
        if self.markers.any():
            words += ["-m", "markers.tif"]
        words += ["-L", "labels.tif", "-R", "regions.csv", "-A", "adjacency.csv",
                  "-s", _shell_word(self.display_path), "out.tif"]
        return " ".join(words)

    def mask(self):
        labels = self.full_segmentation().labels
        chosen = sorted({int(labels[r, c]) for r, c in self.selection
                         if 0 <= r < labels.shape[0] and 0 <= c < labels.shape[1]})
        return np.isin(labels, chosen)

    def written(self, write):
        """The bytes of a file that the run writes through velk itself."""
        handle, path = tempfile.mkstemp(dir=self.workdir, suffix=".out")
        os.close(handle)
        try:
            write(path)
            with open(path, "rb") as f:
                return f.read()
        finally:
            os.unlink(path)

    def download(self, name):
        if name == "labels.tif":
            return self.written(self.full_segmentation().write_labels), "image/tiff"
        if name == "regions.csv":
            return self.written(self.full_segmentation().write_regions), "text/csv"
        if name == "adjacency.csv":
            return self.written(self.full_segmentation().write_adjacency), "text/csv"
        if name == "markers.tif":
            return files.marker_tiff(self.markers), "image/tiff"
        if name == "models.zip":
            return files.model_files(self.markers, self.image.name), "application/zip"
        if name == "mask.png":
            return files.png(self.mask().astype(np.uint8) * 255), "image/png"
        if name == "cutout.png":
            mask = self.mask()
            out = np.zeros((self.image.height, self.image.width, 4), np.uint8)
            out[mask, :3] = self.image.pixels[mask, :3]
            out[mask, 3] = 255
            return files.png(out), "image/png"
        if name == "command.txt":
            return (self.command() + "\n").encode(), "text/plain; charset=utf-8"
        raise StudioError(404, "no such download")


def _shell_word(word):
    if re.fullmatch(r"[A-Za-z0-9_./+-]+", word):
        return word
    return "'" + word.replace("'", "'\\''") + "'"


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "velk-studio"
    sys_version = ""
    protocol_version = "HTTP/1.1"

    # Set on the class made for each server.
    studio = None
    token = ""
    static = {}
    port = 0
    quiet = True

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if not self.quiet:
            sys.stderr.write("velk-studio: %s\n" % (format % args))

    # -- the gate every request passes ----------------------------------------------------

    def _check(self):
        """Refuses what is not for this server: another Host (a page that
        points its own name at the loopback) or a missing or wrong token."""
        host = self.headers.get("Host", "")
        if host not in (f"127.0.0.1:{self.port}", f"localhost:{self.port}"):
            raise StudioError(403, "this server answers only on its own address")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path in PUBLIC_FILES:  # the page's script and style hold nothing of the user's
            return url.path, query
        given = self.headers.get("X-Velk-Token") or query.get("token", [""])[0]
        if not hmac.compare_digest(given.encode(), self.token.encode()):
            raise StudioError(403, "the address lacks the studio's token")
        return url.path, query

    def _send(self, status, body, kind, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("Content-Security-Policy",
                         "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; "
                         "script-src 'self'; connect-src 'self'; frame-ancestors 'none'")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, value):
        self._send(status, json.dumps(value).encode(), "application/json")

    def _body(self, limit):
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            raise StudioError(411, "the request must say its length")
        length = int(length)
        if length > limit:
            raise StudioError(413, f"the request is {length} bytes; at most {limit} are taken")
        data = b""
        while len(data) < length:
            chunk = self.rfile.read(min(1 << 20, length - len(data)))
            if not chunk:
                raise StudioError(400, "the request ended early")
            data += chunk
        return data

    def _serve(self, method):
        try:
            path, query = self._check()
            if method == "GET":
                self._get(path, query)
            else:
                self._post(path, query)
        except StudioError as error:
            self.close_connection = error.status in (411, 413)
            self._json(error.status, {"error": str(error)})
        except Exception as error:  # never a stack trace to the page
            sys.stderr.write(f"velk-studio: {self.command} {urllib.parse.urlsplit(self.path).path}: "
                             f"{type(error).__name__}: {error}\n")
            self._json(500, {"error": f"the studio failed: {type(error).__name__}"})

    def do_GET(self):
        self._serve("GET")

    def do_HEAD(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    # -- routes ---------------------------------------------------------------------------

    def _get(self, path, query):
        studio = self.studio
        if path == "/favicon.ico":
            self._send(204, b"", "image/x-icon")
        elif path in self.static:
            body, kind = self.static[path]
            self._send(200, body, kind)
        elif path == "/api/state":
            with studio.lock:
                self._json(200, studio.summary())
        elif path == "/api/pixels":
            with studio.lock:
                image = studio.image
                pixels = image.pixels if image.scale == 1 else image.preview
                self._send(200, np.ascontiguousarray(pixels).tobytes(), "application/octet-stream")
        elif path == "/api/full-pixels":
            with studio.lock:
                self._send(200, studio.image.pixels.tobytes(), "application/octet-stream")
        elif path == "/api/render":
            style = _style(query)
            with studio.lock:
                if studio.segmentation is None:
                    raise StudioError(409, "nothing is segmented yet")
                body = studio.segmentation.render(style=style).tobytes()
                self._send(200, body, "application/octet-stream")
        elif path.startswith("/download/"):
            name = path[len("/download/"):]
            with studio.lock:
                body, kind = studio.download(name)
            self._send(200, body, kind,
                       [("Content-Disposition", f'attachment; filename="{name}"')])
        else:
            raise StudioError(404, "no such page")

    def _post(self, path, query):
        studio = self.studio
        if path == "/api/segment":
            settings = Settings.from_query(query)
            style = _style(query)
            with studio.lock:
                image = studio.image
                expected = image.width * image.height
                data = self._body(expected)
                if len(data) not in (0, expected):
                    raise StudioError(400, f"the strokes must be {expected} bytes, one a pixel")
                markers = (np.frombuffer(data, np.uint8).reshape(image.height, image.width).copy()
                           if data else np.zeros((image.height, image.width), np.uint8))
                seg = studio.segment(markers, settings)
                self._bundle(studio, seg, style)
        elif path == "/api/select":
            data = self._body(MAX_JSON_BYTES)
            try:
                points = json.loads(data)
                points = [(int(r), int(c)) for r, c in points]
            except (ValueError, TypeError):
                raise StudioError(400, "the selection must be a list of [row, column] pairs") from None
            with studio.lock:
                studio.selection = points
                self._json(200, {"points": len(points)})
        elif path == "/api/open":
            name = os.path.basename(query.get("name", ["image"])[0]) or "image"
            data = self._body(MAX_UPLOAD_BYTES)
            with studio.lock:
                studio.uploads += 1
                target = os.path.join(studio.workdir, f"upload-{studio.uploads}")
                with open(target, "wb") as f:
                    f.write(data)
                try:
                    studio.open(target, name)
                except (OSError, ValueError, RuntimeError, MemoryError) as error:
                    os.unlink(target)
                    raise StudioError(400, f"{name}: {error}") from None
                studio.display_path = name
                self._json(200, studio.summary())
        else:
            raise StudioError(404, "no such action")

    def _bundle(self, studio, seg, style):
        """The answer to a segmentation: a JSON summary, then the rendering
        (4 bytes a pixel) and the label map (int32 little-endian) of the
        working image, in one body, so that one round trip shows the result."""
        summary = json.dumps(studio.summary()).encode()
        summary += b" " * (-(len(summary) + 4) % 4)  # the label map starts on a word boundary
        rendered = seg.render(style=style)
        labels = np.ascontiguousarray(seg.labels, dtype="<i4")
        body = b"".join([len(summary).to_bytes(4, "little"), summary, rendered.tobytes(),
                         labels.tobytes()])
        self._send(200, body, "application/octet-stream")


class StudioServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def make_server(image_path, port=0, quiet=True):
    """A studio serving IMAGE_PATH on 127.0.0.1:PORT (0: a free port). Returns
    (server, url, workdir); the caller serves, then calls close_server."""
    workdir = tempfile.mkdtemp(prefix="velk-studio-")
    try:
        studio = Studio(image_path, workdir)
        handler = type("BoundHandler", (Handler,), {})
        handler.studio = studio
        handler.token = secrets.token_urlsafe(32)
        handler.static = _load_static()
        handler.quiet = quiet
        server = StudioServer(("127.0.0.1", port), handler)
    except BaseException:
        shutil.rmtree(workdir, ignore_errors=True)
        raise
    handler.port = server.server_address[1]
    url = f"http://127.0.0.1:{handler.port}/?token={handler.token}"
    return server, url, workdir


def close_server(server, workdir):
    server.server_close()
    shutil.rmtree(workdir, ignore_errors=True)


def resident_bytes():
    """This process's resident memory, from /proc (0 where there is none)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0

