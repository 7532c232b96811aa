#pragma once
// What a user must never read: a value still loading, a product name left
// out, a code meant for programs. The one pattern of the journey tests, for
// QRegularExpression and std::regex alike.
inline constexpr const char kUnreadableTexts[] =
    "…|\\.\\.\\.$|Welcome to\\s*$|Welcome to\\s*[!.,]|\\bmsg\\b|: failure|UntrustedCertDNS|%[0-9]";
