// The application identifier: a reverse-domain name of the maker and the
// product. It names the application's data folder and is the service under
// which the credential store keeps the account key, so it is written once.
#pragma once

#include <string_view>

namespace qv::app {

inline constexpr std::string_view kAppId = "org.quorvantis.desktop";

}  // namespace qv::app
