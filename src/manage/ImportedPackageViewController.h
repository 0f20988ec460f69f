#pragma once
// The screen of a Debian archive another application opened in Tessaline: its control fields,
// the raw control text and, for Tessaline's own package, a warning; Install queues the local
// archive install, Cancel closes the screen. The handed-over file is the user's: what is read and
// installed is a private copy inside the device root, removed when the install ends or the
// screen goes away without one.

#include "kit/containers/RootViewController.h"

#include <memory>
#include <string>

namespace tessaline {

class ImportedPackageViewController : public RootViewController {
public:
    static constexpr const char* kOwnIdentifier = "me.quorvan.tessaline";
    static constexpr const char* kOwnPackageWarning
        = "Tessaline cannot be installed using the Open In method, please install from the official repo";

    explicit ImportedPackageViewController(std::string path);
    ~ImportedPackageViewController() override;

    const std::string& path() const { return m_packagePath; }
    // The private copy the screen reads and installs; empty before it is made or once handed to
    // the install task.
    std::string privateCopyPath() const { return m_privateCopy; }
    const Dictionary& packageInfo() const { return m_packageInfo; }
    // The control data was read and the screen shows it.
    bool isLoaded() const { return m_loaded; }
    std::shared_ptr<ui::BarButtonItem> installItem() const { return m_installItem; }
    std::shared_ptr<ui::BarButtonItem> cancelItem() const { return m_cancelItem; }

    void install();
    void dismiss();

    // The screen description for a control text as dpkg-deb printed it (or an error text).
    static Dictionary screenDataForControl(const Dictionary& packageInfo, const std::string& error);

    void viewDidLoad() override;
    void paletteWillChangeToStyle(std::uint64_t style) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    void showControl(const std::string& text, const std::string& error, const std::string& copy);

    std::string m_packagePath;
    std::string m_privateCopy;
    Dictionary m_packageInfo;
    bool m_loaded = false;
    std::shared_ptr<ui::BarButtonItem> m_installItem;
    std::shared_ptr<ui::BarButtonItem> m_cancelItem;
};

} // namespace tessaline
