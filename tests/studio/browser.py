# tests/studio/browser.py: driving the studio's page in headless Chromium
# through WebDriver, as the browser test and bench/studio.py both do: the
# browser with the flags this machine needs, strokes painted with the
# pointer, and the wait until every stroke has come back drawn.
import os
import shutil

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
AVAILABLE = webdriver is not None and bool(CHROMIUM) and bool(CHROMEDRIVER)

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
