#pragma once
// Lends the archive download task the payment provider client for paid packages.

namespace tessaline {

// Installs ZPPackageDownloadServices backed by ZPRepoStoreAPI; the application calls it once at
// start-up.
void installPackageDownloadServices();

} // namespace tessaline
