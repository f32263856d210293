"""velk-studio IMAGE [--port N] [--open]: the studio's command line."""

import argparse
import os
import signal
import sys
import threading
import webbrowser

PROG = "velk-studio"

DESCRIPTION = """\
Starts velk's studio on IMAGE: a page in your browser where you paint seeds,
turn the coarseness and the minimum region size, see the regions at once,
select regions into a mask, and download the label map, the region table,
the marker image, the model files, the mask and the cut-out, with the
command line that writes the same files. The server listens on 127.0.0.1
only; the address it prints carries a token that every request must show.
Ctrl-C stops it and removes every file it made.
"""


def parse(argv):
    parser = argparse.ArgumentParser(prog=PROG, description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image", help="the image to open (any image velk reads)")
    parser.add_argument("--port", type=int, default=0,
                        help="the port on 127.0.0.1 (default 0: any free port)")
    parser.add_argument("--open", action="store_true", help="open the page in the browser")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error(f"--port {args.port}: a port is 0 to 65535")
    return args


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    try:
        import velk  # noqa: F401  - the module the studio drives
    except ImportError as error:
        sys.stderr.write(f"{PROG}: the velk module cannot be imported by {sys.executable}: {error}\n")
        return 1
    from .server import close_server, make_server

    if not os.path.isfile(args.image):
        sys.stderr.write(f"{PROG}: {args.image}: no such file\n")
        return 1
    try:
        server, url, workdir = make_server(args.image, args.port, quiet=not args.verbose)
    except OSError as error:
        sys.stderr.write(f"{PROG}: {args.image}: {error}\n")
        return 1
    except (ValueError, RuntimeError, MemoryError) as error:
        sys.stderr.write(f"{PROG}: {args.image}: {error}\n")
        return 1

    # SIGTERM ends the studio as Ctrl-C does: the temporary files go.
    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    print(f"{PROG}: serving {args.image}; open {url}", flush=True)
    if args.open:
        threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        close_server(server, workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
