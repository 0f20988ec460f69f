#pragma once
// Installs the web services the source refresh calls (payment endpoint, directory submission,
// purchases, payment token look-up); the application calls it once at start-up.

namespace tessaline {

void installSourceRefreshServices();

} // namespace tessaline
