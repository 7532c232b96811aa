#pragma once
// The portal service state the user interfaces show; the ordinals index the
// schema enumeration "ServicesConnectionState", so they never change.
enum E_ServicesConnectionState {
    eServicesResolving = 0,
    eServicesConnecting = 1,
    eServicesConnected = 2,
    eServicesAttaching = 3,
    eServicesLoggingIn = 4,
    eServicesDisconnected = 5,
    eServicesAuthenticationRequired = 6,
};
