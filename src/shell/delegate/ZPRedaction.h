#pragma once
// Texts shown to the user (error cards, desktop notifications) can carry what a lower layer put
// in an error: a URL with a sign-in token, a payment secret, an authorisation header. Those
// values are masked before anything is shown.

#include <string>

namespace tessaline {

// The text with the values of secret-bearing parameters ("token", "payment_secret", "secret",
// "password", "access_token", "api_key", ...) and of "Bearer"/"Basic" credentials masked.
std::string redactSecrets(const std::string& text);

} // namespace tessaline

namespace tessaline {

// The text with the host's paths of the device root and of the application's state folder
// taken out: a path inside the device root becomes the device's own path
// ("<root>/var/lib/dpkg/lock-frontend" is "/var/lib/dpkg/lock-frontend"), the state folder
// becomes "(Tessaline's data)". Each folder is given as the application spells it; its real path
// (links resolved), as apt and dpkg print it, is taken out too.
std::string withoutHostPaths(const std::string& text, const std::string& deviceRoot, const std::string& stateFolder);

// A text as the user is shown it (a card, an alert, a desktop notification): secrets masked and
// this device root's and state folder's host paths taken out.
std::string shownText(const std::string& text);

} // namespace tessaline
