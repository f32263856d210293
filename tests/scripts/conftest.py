# tests/scripts/conftest.py: without PIL the stroke images cannot be made, so
# the whole run stops at once with status 77, which ctest counts as skipped.
import pytest


def pytest_sessionstart(session):
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        pytest.exit("PIL is missing (Debian: python3-pil)", returncode=77)
