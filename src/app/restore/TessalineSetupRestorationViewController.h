#pragma once
// Restores a backed-up setup: two checklists (sources, packages) the user ticks before
// "Restore now" adds the chosen sources and queues the chosen packages.

#include "app/theme/ZPPalettedViewController.h"

#include <string>
#include <utility>
#include <vector>

namespace tessaline {

// One checklist, in the order its rows show: an entry's key and whether it is ticked.
using ZPRestoreSelection = std::vector<std::pair<std::string, bool>>;

class TessalineSetupRestorationViewController : public ZPPalettedViewController {
public:
    TessalineSetupRestorationViewController() = default;

    void setSourcesToRestoreDict(ZPRestoreSelection sources) { m_sources = std::move(sources); }
    void setPackagesToRestoreDict(ZPRestoreSelection packages) { m_packages = std::move(packages); }
    const ZPRestoreSelection& sourcesToRestoreDict() const { return m_sources; }
    const ZPRestoreSelection& packagesToRestoreDict() const { return m_packages; }

private:
    ZPRestoreSelection m_sources;
    ZPRestoreSelection m_packages;
};

} // namespace tessaline
