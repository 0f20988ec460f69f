#pragma once
// Lends the setup backup task (engine) its upload to the maker's web service.

namespace tessaline {

// Installs the upload of the setup backup: a POST of the form body, in the web-service request
// form (user agent, device identifier, 30 s), to "tessalineapi/setup/savesetup.php" below the
// service's origin. The application calls it at start-up.
void installBackupServices();

} // namespace tessaline
