"""Headless Chromium for the browser tests, driven through Selenium.

Importing this module finds the browser and its driver or ends the test as
skipped (exit 77). Needs chromium, chromedriver and Selenium (Debian:
chromium, chromium-driver, python3-selenium); CORVENA_CHROMIUM and
CORVENA_CHROMEDRIVER name the programs when they are not on PATH."""

import os
import shutil
import sys
import time

DEBIAN_PYTHON = "/usr/bin/python3"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    # Debian's python3-selenium belongs to the system interpreter.
    if (os.path.exists(DEBIAN_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON)
            and not os.environ.get("CORVENA_BROWSER_REEXEC")):
        os.environ["CORVENA_BROWSER_REEXEC"] = "1"
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)
    print("skipped: Selenium is not installed (Debian: python3-selenium)")
    sys.exit(77)

from httpd_harness import check  # noqa: E402


def find_program(variable, names):
    named = os.environ.get(variable)
    if named:
        return named if os.access(named, os.X_OK) else None
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


CHROMIUM = find_program("CORVENA_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
DRIVER = find_program("CORVENA_CHROMEDRIVER", ["chromedriver"])
if CHROMIUM is None or DRIVER is None:
    print("skipped: needs chromium and chromedriver (CORVENA_CHROMIUM, CORVENA_CHROMEDRIVER)")
    sys.exit(77)


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)


def wait_for(driver, script, timeout, what, give_up=None, describe=None):
    """Polls a JavaScript expression until it is truthy and returns its
    value; stops early once the expression give_up is truthy. describe(),
    when given, tells the state in the failure message."""
    deadline = time.time() + timeout
    value = None
    while time.time() < deadline:
        value = driver.execute_script("return " + script)
        if value:
            return value
        if give_up and driver.execute_script("return " + give_up):
            break
        time.sleep(0.1)
    state = (", state: %r" % (describe(),)) if describe else ""
    check(False, "timed out after %d s waiting for %s (last: %r%s)" % (timeout, what, value, state))
    return None
