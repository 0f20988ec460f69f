#pragma once
// The application's own release notes: the "Changelog" list under a header with the
// application's artwork and the title "Changelog". Pushed by the account screen; presented in
// a navigation controller by the featured screen once after an update, then closed with "Done".

#include "kit/containers/RootViewController.h"

#include <memory>

namespace tessaline {

class ChangelogViewController : public RootViewController {
public:
    static constexpr double kHeaderHeight = 178;

    ChangelogViewController();

    std::shared_ptr<ui::Label> headerLabel() const { return m_headerLabel; }
    std::shared_ptr<ui::ImageView> headerImageView() const { return m_headerImageView; }
    // Whether this screen is the first of a presented navigation stack, which "Done" closes.
    bool isPresentedRoot() const;
    // Closes the presented stack this screen is the first of; nothing when it was pushed.
    void done();

    std::shared_ptr<ui::View> headerView();
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteWillChangeToStyle(std::uint64_t style) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    std::shared_ptr<ui::Label> m_headerLabel;
    std::shared_ptr<ui::ImageView> m_headerImageView;
};

} // namespace tessaline
