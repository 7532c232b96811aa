#!/usr/bin/python3
"""Drives the administration page in headless Chromium with a session
handed over in the query (as the tray does): its status tab, then its
settings tab, whose Save button is clicked. Prints one JSON object."""
import json
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import chromium_driver  # noqa: E402


def state_settled(driver):
    text = driver.find_element(By.ID, "state").text
    return text if text and not text.endswith("…") else False


def status_loaded(driver):
    return all(driver.find_element(By.ID, field).text != "…" for field in ("version", "hostname", "httpPort"))


def main():
    base, session, profile, screenshot = sys.argv[1:5]
    driver = chromium_driver.start(profile, "800,600")
    result = {}
    try:
        driver.get(base + "/admingui/main-agent.html?_zovraSessionId_=" + session)
        WebDriverWait(driver, chromium_driver.WAIT_SECONDS).until(status_loaded)
        result["statusState"] = driver.find_element(By.ID, "state").text
        for field in ("version", "hostname", "httpPort"):
            result[field] = driver.find_element(By.ID, field).text
        driver.save_screenshot(screenshot)

        driver.find_element(By.ID, "nav-settings").click()
        WebDriverWait(driver, chromium_driver.WAIT_SECONDS).until(lambda d: d.find_element(By.ID, "save").is_enabled())
        days = driver.find_element(By.ID, "keepDays")
        result["keepDaysBefore"] = days.get_attribute("value")
        days.clear()
        days.send_keys("21")
        driver.find_element(By.ID, "save").click()
        result["saveState"] = WebDriverWait(driver, chromium_driver.WAIT_SECONDS).until(state_settled)
        result["consoleErrors"] = chromium_driver.console_errors(driver)
    finally:
        driver.quit()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
