#pragma once
// The rounded bar floating just above the tab bar: in queue mode the number of queued
// packages (tap: the queue confirmation), in tasks mode the running source refreshes with a
// thin progress bar (tap: the task screens). It only renders counts and forwards taps.

#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessaline {

class HudPresenting;

class ZPFloatingHudView : public ui::View {
public:
    static constexpr double kSideInset = 20;
    static constexpr double kHeight = 65;
    static constexpr double kBottomGap = 10;
    static constexpr double kPressedScale = 0.975;
    enum : std::uint64_t { kQueueMode = 0, kTasksMode = 1 };

    ZPFloatingHudView();
    static std::shared_ptr<ZPFloatingHudView> withDelegate(const std::shared_ptr<HudPresenting>& delegate);

    // Adds the indicator to the container and keeps it full width less 20 points each side,
    // 65 high, 10 points above the edge given by `bottomAnchor` (a y in the container).
    void anchorToView(const std::shared_ptr<ui::View>& container, std::function<double()> bottomAnchor);
    // Follows the container's size; the owner calls it from its layout.
    void layoutInContainer();

    // Any thread: off the main thread the rendering is queued to the main queue, in call order.
    void setItemCount(std::uint64_t count);
    void setPrimaryText(const std::string& text);
    void setSecondaryText(const std::string& text);
    void updatePalette();

    std::uint64_t presentationType() const { return m_presentationType.load(); }
    void setPresentationType(std::uint64_t type) { m_presentationType.store(type); }
    std::uint64_t progressTotal() const { return m_progressTotal.load(); }
    void setProgressTotal(std::uint64_t total) { m_progressTotal.store(total); }
    void setDelegate(const std::shared_ptr<HudPresenting>& delegate) { m_delegate = delegate; }

    std::shared_ptr<ui::Label> primaryLabel() const { return m_primaryLabel; }
    std::shared_ptr<ui::Label> secondaryLabel() const { return m_secondaryLabel; }
    std::shared_ptr<ui::ProgressView> progressView() const { return m_progressView; }

    // A tap: the queue or the task screens, by mode.
    void openPresentation();

    bool handlesTouches() const override { return true; }
    // The bar is on the keyboard's road (Tab reaches it while it shows); Enter or Space on it
    // does what a tap does.
    bool keyPressed(const ui::KeyPress& key) override;
    void touchesBegan(ui::Point location) override;
    void touchesEnded(ui::Point location, bool inside) override;
    void touchesCancelled() override;
    void layoutSubviews() override;
    // The card draws over the bar's edge, where the focus ring runs: with the keyboard on the
    // bar, the card steps in so that the ring shows around it.
    void focusChanged(bool focused, bool byTab) override;
    static constexpr double kFocusInset = 4;

private:
    bool m_keyboardFocus = false;

public:

private:
    void buildSubviews();
    void renderCount(std::uint64_t count);
    void animateScale(double scale);

    std::shared_ptr<ui::View> m_card;
    std::shared_ptr<ui::StackView> m_stack;
    std::shared_ptr<ui::Label> m_primaryLabel;
    std::shared_ptr<ui::Label> m_secondaryLabel;
    std::shared_ptr<ui::ProgressView> m_progressView;
    std::atomic<std::uint64_t> m_progressTotal { 0 };
    std::atomic<std::uint64_t> m_presentationType { kQueueMode };
    std::weak_ptr<HudPresenting> m_delegate;
    std::weak_ptr<ui::View> m_container;
    std::function<double()> m_bottomAnchor;
    bool m_built = false;
};

} // namespace tessaline
