#pragma once
// What the web screens let a page do: which navigations load, and which new-window requests
// are taken into the same view.

#include "platform/ui/WebView.h"

#include <memory>
#include <string>

namespace tessaline {

// Pages may navigate to web addresses and to the engine's own inert documents (about:, data:,
// blob:); any other scheme (file:, javascript: typed as a link, another application's scheme)
// is refused, so a page can never reach the local disk or launch a program.
bool ZPIsLoadableWebNavigation(const std::string& url);
// Links a page opens in a new window are loaded in the same view: only http and https ones.
bool ZPIsWebAddress(const std::string& url);
// Gives a web view both rules: it loads only loadable navigations, and a new window's web address
// in itself.
void ZPConfineWebViewNavigation(const std::shared_ptr<ui::WebView>& webView);
// The host of an address, lower-cased; empty when it has none.
std::string ZPHostOfURL(const std::string& url);

} // namespace tessaline
