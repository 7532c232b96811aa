#pragma once
// The process-wide default response map that every AAPI server of the
// daemon routes through (local socket, REST bridge, portal links), and the
// database routes that start-up adds to it. The map lives for the process.
// Main thread, during start-up.
class AAPISResponseMap;

// Created on first use with the catch-all routes: 401 "Not logged in" for
// requests without a session, 404 "Not Found" for GET and 500 "Unknown URI"
// for the other methods.
AAPISResponseMap* getDefaultResponseMap();
// Adds GET, PUT, POST and DELETE on every path, run in the request's
// session; answers the map.
AAPISResponseMap* registerAAPISDbFactories();
