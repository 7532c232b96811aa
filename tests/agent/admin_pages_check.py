#!/usr/bin/python3
"""Walks the agent's administration pages in headless Chromium as a user
does: opens the address the agent printed, is sent to the sign-in form,
tries a wrong password, signs in, reads the agent's state, changes
settings, saves them and finds them kept when the page is opened again,
signs out, opens the page again. Saves a screenshot of each step and prints
one JSON object of what the pages showed."""
import json
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import chromium_driver  # noqa: E402

STATUS_FIELDS = ("version", "hostname", "httpPort", "portal", "connection", "backup", "lastBackup", "nextBackup")


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def settled(driver, element_id):
    """The element's text once no step is under way."""
    text = text_of(driver, element_id)
    return text if text and not text.endswith("…") else False


def main():
    base, user, password, days, profile, shots, name = sys.argv[1:8]
    driver = chromium_driver.start(profile, "1000,700")
    wait = WebDriverWait(driver, chromium_driver.WAIT_SECONDS)
    result = {}

    def shot(step):
        driver.save_screenshot(os.path.join(shots, "AdminPagesBrowserTest." + name + "." + step + ".png"))

    def sign_in(with_password):
        driver.find_element(By.ID, "username").clear()
        driver.find_element(By.ID, "username").send_keys(user)
        driver.find_element(By.ID, "password").clear()
        driver.find_element(By.ID, "password").send_keys(with_password)
        driver.find_element(By.ID, "submit").click()

    try:
        driver.get(base + "/")
        wait.until(lambda d: d.find_elements(By.ID, "signIn"))
        result["startPage"] = driver.current_url.replace(base, "")
        shot("SignIn")

        sign_in(password + "-wrong")
        result["wrongPassword"] = wait.until(lambda d: settled(d, "state"))
        result["wrongPasswordClass"] = driver.find_element(By.ID, "state").get_attribute("class")
        shot("WrongPassword")

        sign_in(password)
        wait.until(lambda d: "main-agent.html" in d.current_url and d.find_elements(By.ID, "version"))
        result["afterSignIn"] = driver.current_url.replace(base, "")
        wait.until(lambda d: all(text_of(d, f) != "…" for f in STATUS_FIELDS))
        for field in STATUS_FIELDS + ("who",):
            result[field] = text_of(driver, field)
        result["statusError"] = text_of(driver, "state")
        shot("Status")

        driver.find_element(By.ID, "nav-settings").click()
        wait.until(lambda d: d.find_element(By.ID, "save").is_enabled())
        days_wanted = days
        days = driver.find_element(By.ID, "keepDays")
        result["keepDaysBefore"] = days.get_attribute("value")
        days.clear()
        days.send_keys(days_wanted)
        Select(driver.find_element(By.ID, "language")).select_by_visible_text("Deutsch")
        if not driver.find_element(By.ID, "notifyStart").is_selected():
            driver.find_element(By.ID, "notifyStart").click()
        driver.find_element(By.ID, "save").click()
        result["saveState"] = wait.until(lambda d: settled(d, "state"))
        result["saveStateClass"] = driver.find_element(By.ID, "state").get_attribute("class")
        shot("Settings")

        driver.get(base + "/admingui/main-agent.html#settings")
        wait.until(lambda d: d.find_element(By.ID, "save").is_enabled())
        result["languageReopened"] = Select(driver.find_element(By.ID, "language")).first_selected_option.text
        result["notifyStartReopened"] = driver.find_element(By.ID, "notifyStart").is_selected()
        result["keepDaysReopened"] = driver.find_element(By.ID, "keepDays").get_attribute("value")
        shot("SettingsReopened")

        driver.find_element(By.ID, "signOut").click()
        wait.until(lambda d: "login-agent.html" in d.current_url)
        result["afterSignOut"] = driver.current_url.replace(base, "")
        driver.get(base + "/admingui/main-agent.html")
        result["mainAfterSignOut"] = driver.current_url.replace(base, "")
        result["mainAfterSignOutText"] = driver.find_element(By.TAG_NAME, "body").text
        shot("SignedOut")
        # The refused sign-in answers an error status on purpose; the browser
        # asks for /favicon.ico by itself.
        result["consoleErrors"] = chromium_driver.console_errors(driver, ("/admingui/api/login", "/favicon.ico"))
    finally:
        driver.quit()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
