"""Headless Chromium under Selenium for the page checks: the options they
all run it with, and the errors a page wrote to the browser's console."""
import os

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

# How long a check waits for a page to reach a state: a bound against a
# page that never gets there, generous for a loaded machine.
WAIT_SECONDS = 120


def start(profile, window_size):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--window-size=" + window_size, "--user-data-dir=" + profile,
                # No name is asked of the machine's name server: the pages are
                # on loopback, and the rules cover address literals too.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser's temporary folder is the one holding the profile, so what
    # a browser that did not end cleanly leaves goes with the test's folder;
    # so does its crash database, kept below the configuration folder
    # (~/.config unless XDG_CONFIG_HOME names another) whatever the profile.
    folder = os.path.dirname(os.path.abspath(profile))
    env = dict(os.environ, TMPDIR=folder, XDG_CONFIG_HOME=folder)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)


def console_errors(driver, expected=()):
    """Severe console entries, leaving out those naming a text of expected."""
    return [entry["message"] for entry in driver.get_log("browser")
            if entry["level"] == "SEVERE" and not any(text in entry["message"] for text in expected)]
