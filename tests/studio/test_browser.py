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

import numpy as np
import pytest
import tifffile
from PIL import Image

from conftest import ASTRONAUT, run_command

from browser import (AVAILABLE, WAIT, browser, idle, paint, viewport_point)

if not AVAILABLE:  # ctest says so in one line before pytest starts (CMakeLists.txt)
    pytest.skip("needs chromium, chromium-driver and python3-selenium", allow_module_level=True)

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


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
    marker_image = download(driver, downloads, "markers.tif")
    markers = tifffile.imread(io.BytesIO(marker_image))
    assert markers.shape == (512, 512)
    assert markers[330, 85] == 1 and markers[45, 240] == 2
    assert set(np.unique(markers)) == {0, 1, 2}
    labels = download(driver, downloads, "labels.tif")
    regions = download(driver, downloads, "regions.csv")
    command = driver.find_element(By.ID, "command").text
    cli = tmp_path / "cli"
    cli.mkdir()
    (cli / "markers.tif").write_bytes(marker_image)  # what velk -m reads, as downloaded
    run_command(command, ASTRONAUT, cli)
    assert (cli / "labels.tif").read_bytes() == labels
    assert (cli / "regions.csv").read_bytes() == regions
    assert painted == len(regions.splitlines()) - 1

    # The coarseness slider, moved with the keys as a person would.
    slider = driver.find_element(By.ID, "coarseness")
    ActionChains(driver).click(slider).perform()
    idle(driver)
    for _ in range(10):
        slider.send_keys(Keys.ARROW_LEFT)
    idle(driver)
    command = driver.find_element(By.ID, "command").text
    assert " -k 0.316 " in command
    finer = region_count(driver)
    assert finer > painted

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
    (now / "markers.tif").write_bytes(marker_image)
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
