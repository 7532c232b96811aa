#!/usr/bin/python3
"""Opens the administration page in headless Chromium at the address built
from what `zovra-tray connectioninfo` printed (port and session id) after
that command has ended, saves a setting, reloads, then signs out in a second
tab and tries to save in the first. Saves a screenshot of each step and
prints one JSON object of what the page showed."""
import json
import os
import sys

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import chromium_driver  # noqa: E402


def settled(driver):
    text = driver.find_element(By.ID, "state").text
    return text if text and not text.endswith("…") else False


def main():
    base, session, days, later_days, profile, shots = sys.argv[1:7]
    driver = chromium_driver.start(profile, "1000,700")
    wait = WebDriverWait(driver, chromium_driver.WAIT_SECONDS)
    result = {}

    def shot(step):
        driver.save_screenshot(os.path.join(shots, "WebSessionBrowserTest." + step + ".png"))

    def settings_loaded():
        wait.until(lambda d: d.find_elements(By.ID, "save") and d.find_element(By.ID, "save").is_enabled())

    def save_days(value):
        field = driver.find_element(By.ID, "keepDays")
        field.clear()
        field.send_keys(value)
        driver.find_element(By.ID, "save").click()

    try:
        driver.get(base + "/admingui/main-agent.html?_zovraSessionId_=" + session + "#settings")
        settings_loaded()
        result["address"] = driver.current_url.replace(base, "")
        save_days(days)
        result["saveState"] = wait.until(settled)
        shot("Saved")

        driver.refresh()
        settings_loaded()
        result["addressReloaded"] = driver.current_url.replace(base, "")
        result["keepDaysReloaded"] = driver.find_element(By.ID, "keepDays").get_attribute("value")

        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(base + "/admingui/main-agent.html")
        wait.until(lambda d: d.find_element(By.ID, "signOut").is_displayed())
        driver.find_element(By.ID, "signOut").click()
        wait.until(lambda d: "login-agent.html" in d.current_url)
        driver.close()
        driver.switch_to.window(first)

        save_days(later_days)
        try:
            wait.until(lambda d: "login-agent.html" in d.current_url and d.find_elements(By.ID, "signIn"))
        except TimeoutException:
            result["stateAfterEnded"] = driver.find_element(By.ID, "state").text
        result["afterEnded"] = driver.current_url.replace(base, "")
        result["afterEndedHeading"] = driver.find_element(By.TAG_NAME, "h1").text
        shot("SessionEnded")
        # The save after the sign-out is refused on purpose.
        result["consoleErrors"] = chromium_driver.console_errors(driver, ("/admingui/api/config/", "/favicon.ico"))
    finally:
        driver.quit()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
