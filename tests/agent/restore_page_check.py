#!/usr/bin/python3
"""Restores files through the administration page's restore part in headless
Chromium, as the tray's Restore window opens it (session in the query, the
restore fragment): opens the folders named, ticks the files named, starts
the restore and waits for its end. Saves screenshots and prints one JSON
object of what the page showed."""
import json
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import chromium_driver  # noqa: E402


def main():
    base, session, folders, files, profile, shots = sys.argv[1:7]
    driver = chromium_driver.start(profile, "1000,700")
    wait = WebDriverWait(driver, chromium_driver.WAIT_SECONDS)
    result = {}

    def rows():
        return driver.find_element(By.ID, "fileRows").text

    try:
        driver.get(base + "/admingui/main-agent.html?_zovraSessionId_=" + session +
                   "#configTab:main:controlpanel&openRestoreWiz=true")
        for name in folders.split("/"):
            wait.until(lambda d: d.find_elements(By.LINK_TEXT, name + "/"))
            driver.find_element(By.LINK_TEXT, name + "/").click()
        wait.until(lambda d: all(f in rows() for f in files.split(",")))
        result["crumbs"] = driver.find_element(By.ID, "crumbs").text
        result["sizes"] = {}
        for row in driver.find_elements(By.CSS_SELECTOR, "#fileRows tr"):
            cells = row.find_elements(By.TAG_NAME, "td")
            result["sizes"][cells[1].text] = cells[2].text
            if cells[1].text in files.split(","):
                row.find_element(By.TAG_NAME, "input").click()
        result["chosen"] = driver.find_element(By.ID, "chosen").text
        driver.save_screenshot(os.path.join(shots, "RestorePageBrowserTest.Chosen.png"))
        driver.find_element(By.ID, "restoreStart").click()
        result["state"] = wait.until(lambda d: d.find_element(By.ID, "state").text.startswith("Restore:") and
                                     d.find_element(By.ID, "state").text)
        result["stateClass"] = driver.find_element(By.ID, "state").get_attribute("class")
        driver.save_screenshot(os.path.join(shots, "RestorePageBrowserTest.Restored.png"))
        result["consoleErrors"] = chromium_driver.console_errors(driver)
    finally:
        driver.quit()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
