#include "tests/support/page_serving.hpp"

#include "shell/asset_serving.hpp"
#include "shell/page_assets.hpp"

namespace qv::shell {
// The program's embedded page, packed from ui/ at build time.
PageAssets embedded_page_assets();
}  // namespace qv::shell

namespace qv::test {

PageResponse serve_page(const std::string& origin, const std::string& url) {
  const shell::AssetResponse served =
      shell::serve_request(shell::embedded_page_assets(), origin, url);
  PageResponse out;
  out.status = served.status;
  out.content_type = served.content_type;
  out.csp = served.content_security_policy.value_or("");
  out.acao = served.access_control_allow_origin;
  out.body.assign(served.body.begin(), served.body.end());
  return out;
}

}  // namespace qv::test
