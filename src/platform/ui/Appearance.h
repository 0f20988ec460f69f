#pragma once
// The colours the UI layer draws with where a screen names none of its own: the tint of buttons,
// bar items and section index letters, the red of an alert's destructive button and the
// background of a selected row, and whether its own cards (alerts, sheets) are dark. The
// application sets them from its palette whenever its style changes, so what the UI layer draws
// reads in every style: a card drawn light under a dark palette's pale tint would not.

#include "platform/ui/Color.h"

#include <optional>

namespace tessaline::ui {

struct Appearance {
    Color tint = Color::rgb(0.0, 0.44, 0.60);
    Color destructive = Color::rgb(0.78, 0.0, 0.0);
    Color selectedRowBackground = Color::rgb(0.88, 0.95, 1.0);
    // None: cards follow their screen's light or dark appearance.
    std::optional<bool> darkCards;
    bool operator==(const Appearance&) const = default;
};

const Appearance& appearance();
// Takes the colours and redraws the shown windows (main thread).
void setAppearance(const Appearance& colours);

} // namespace tessaline::ui
