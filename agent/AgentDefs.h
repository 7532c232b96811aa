#pragma once
// Constants shared by the agent core's source units.

// The language of the user interfaces.
#define LANGUAGE_DB_PATH "/config/gui/language"
