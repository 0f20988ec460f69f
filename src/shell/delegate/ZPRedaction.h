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
