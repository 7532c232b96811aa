#pragma once
// Whether the portal may reach this device's local web server: the
// subscribed "Remote Access" service is active and the administrator allows
// remote access. Read from the configuration on each call; any thread that
// may read it.
class DBInterface;

class RemoteAccessPolicy {
public:
    static bool isAllowed(DBInterface& db);
};
