# tests/studio/test_browser.py: the studio's page in a real browser
# (headless Chromium through WebDriver), used as a person uses it: two
# strokes painted with the mouse, the coarseness slider moved with the
# keys, a region clicked into the mask, and the files taken away through
# the page's own links, each checked against the command line byte for
# byte. Skipped, with one line, where Chromium or Selenium is missing.
import io
import os
import shutil
import statistics
import sys

import numpy as np
import pytest
import tifffile
from PIL import Image

from conftest import ASTRONAUT, run_command

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
if webdriver is None or not CHROMIUM or not CHROMEDRIVER:
    print("studio_browser: skipped: needs chromium, chromium-driver and python3-selenium "
          "(scripts/deps.sh installs them)")
    sys.exit(77)

WAIT = 120  # seconds: a bound for a loaded machine, never a pace


def browser(profile, downloads):
    options = Options()
    options.binary_location = CHROMIUM
    for flag in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1400,1000", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


@pytest.fixture
def page(studio, tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    driver = browser(tmp_path / "profile", downloads)
    try:
        driver.get(studio.url)
        idle(driver)
        yield driver, downloads
    finally:
        driver.quit()


def idle(driver):
    WebDriverWait(driver, WAIT).until(
        lambda d: d.execute_script("return window.studioIdle && window.studioIdle() && "
                                   "window.studioStats.segmentations > 0"))


def viewport_point(driver, row, col):
    """Where pixel (row, col) of the image is on the screen."""
    return driver.execute_script("""
        const rect = document.getElementById('strokes').getBoundingClientRect();
        const canvas = document.getElementById('strokes');
        return [rect.left + (arguments[1] + 0.5) * rect.width / canvas.width,
                rect.top + (arguments[0] + 0.5) * rect.height / canvas.height];""", row, col)


def paint(driver, points):
    actions = ActionBuilder(driver)
    x, y = viewport_point(driver, *points[0])
    actions.pointer_action.move_to_location(int(x), int(y)).pointer_down()
    for row, col in points[1:]:
        x, y = viewport_point(driver, row, col)
        actions.pointer_action.move_to_location(int(x), int(y))
    actions.pointer_action.pointer_up()
    actions.perform()


def download(driver, downloads, name):
    target = downloads / name
    if target.exists():
        target.unlink()
    driver.find_element(By.CSS_SELECTOR, f'a[data-file="{name}"]').click()
    WebDriverWait(driver, WAIT).until(
        lambda d: target.exists() and not (downloads / (name + ".crdownload")).exists())
    return target.read_bytes()


def region_count(driver):
    return int(driver.find_element(By.ID, "regions").text)


def test_paint_slide_select_and_take_away(studio, page, tmp_path):
    driver, downloads = page
    # Two strokes: model 1 down the suit, model 2 along the wall.
    paint(driver, [(300, 70), (330, 85), (360, 95), (400, 100)])
    driver.find_element(By.CSS_SELECTOR, '.swatch[data-model="2"]').click()
    paint(driver, [(40, 200), (45, 240), (50, 280)])
    idle(driver)
    painted = region_count(driver)
    markers = tifffile.imread(io.BytesIO(download(driver, downloads, "markers.tif")))
    assert markers.shape == (512, 512)
    assert markers[330, 85] == 1 and markers[45, 240] == 2
    assert set(np.unique(markers)) == {0, 1, 2}
    labels = download(driver, downloads, "labels.tif")
    regions = download(driver, downloads, "regions.csv")
    command = driver.find_element(By.ID, "command").text
    cli = tmp_path / "cli"
    cli.mkdir()
    (cli / "markers.tif").write_bytes(tifffile_bytes(markers))
    run_command(command, ASTRONAUT, cli)
    assert (cli / "labels.tif").read_bytes() == labels
    assert (cli / "regions.csv").read_bytes() == regions
    assert painted == len(regions.splitlines()) - 1

    # The coarseness slider, moved with the keys as a person would.
    slider = driver.find_element(By.ID, "coarseness")
    ActionChains(driver).click(slider).perform()
    idle(driver)
    for _ in range(10):
        slider.send_keys(Keys.ARROW_RIGHT)
    idle(driver)
    command = driver.find_element(By.ID, "command").text
    assert " -k " in command
    coarser = region_count(driver)
    assert coarser < painted

    # A region clicked into the mask; the mask is that region, pixel for pixel.
    driver.find_element(By.ID, "tool-select").click()
    x, y = viewport_point(driver, 150, 420)
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(x), int(y)).click()
    actions.perform()
    WebDriverWait(driver, WAIT).until(
        lambda d: d.execute_script("return document.body.dataset.selection") == "1")
    mask = np.asarray(Image.open(io.BytesIO(download(driver, downloads, "mask.png"))))
    now = tmp_path / "now"
    now.mkdir()
    (now / "markers.tif").write_bytes(tifffile_bytes(markers))
    run_command(command, ASTRONAUT, now)
    cli_labels = tifffile.imread(now / "labels.tif")
    assert np.array_equal(mask, (cli_labels == cli_labels[150, 420]) * 255)

    driver.save_screenshot(str(tmp_path / "studio.png"))
    shot = os.environ.get("VELK_STUDIO_SCREENSHOT")
    if shot:
        shutil.copy(tmp_path / "studio.png", shot)
    trips = driver.execute_script("return window.studioStats.roundTrips")
    print(f"studio_browser: round trips after a stroke on 512 x 512: "
          f"median {statistics.median(trips):.0f} ms of {len(trips)}")


def tifffile_bytes(markers):
    out = io.BytesIO()
    tifffile.imwrite(out, np.asarray(markers, np.uint8))
    return out.getvalue()


def test_refusals_reach_the_page(studio, page, tmp_path):
    driver, _ = page
    # From the page's own origin, a request without the token and a path
    # outside the studio's routes are refused.
    fetch = """
        const done = arguments[arguments.length - 1];
        fetch(arguments[0]).then((r) => done(r.status));"""
    assert driver.execute_async_script(fetch, "/api/state") == 403
    token = studio.token
    assert driver.execute_async_script(fetch, f"/../../etc/passwd?token={token}") == 404
    # An image velk cannot read shows velk's reason on the page, and the
    # earlier image stays open.
    bad = tmp_path / "notes.tif"
    bad.write_bytes(b"not an image")
    driver.find_element(By.ID, "open").send_keys(str(bad))
    WebDriverWait(driver, WAIT).until(
        lambda d: d.find_element(By.ID, "error").is_displayed())
    message = driver.find_element(By.ID, "error").text
    assert "notes.tif" in message and "Traceback" not in message
    assert "512" in driver.find_element(By.ID, "name").text
