#pragma once
// The MAC address of the interface of the default route as
// "xx:xx:xx:xx:xx:xx" in lower case, or "FF:FF:FF:FF:FF:FF" when it cannot
// be read. Any thread; keeps no state.
#include <string>

std::string platformGetMacAddress();
