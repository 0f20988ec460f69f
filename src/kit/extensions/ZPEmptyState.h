#pragma once
// A plain message in place of a list or page that has nothing to show, so an empty screen
// says so instead of showing a blank area.

#include "platform/ui/View.h"

#include <memory>
#include <string>

namespace tessaline {

class ZPPalette;

class ZPEmptyState {
public:
    // Adds the (hidden) message over the top of `container`, as wide as it; the text is centred.
    explicit ZPEmptyState(const std::shared_ptr<ui::View>& container);
    void show(const std::string& message);
    void hide();
    bool isShown() const;
    void updatePalette(const std::shared_ptr<ZPPalette>& palette);
    std::shared_ptr<ui::Label> label() const { return m_label; }

private:
    std::shared_ptr<ui::Label> m_label;
};

} // namespace tessaline
