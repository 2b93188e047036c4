#include "tests/support/page_serving.hpp"

#include <fstream>
#include <iterator>

namespace qv::test {

// Stand-in until the program's asset table and serving rules can be linked:
// the files of ui/ as they are, under a strict policy.
PageResponse serve_page(const std::string& origin, const std::string& url) {
  std::string path = url.substr(origin.size());
  if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  if (path.empty() || path == "/") path = "/index.html";
  PageResponse out;
  if (path.find("..") != std::string::npos) return out;
  std::ifstream in(std::string(QV_UI_DIR) + path, std::ios::binary);
  if (!in) {
    out.body = "not found";
    out.content_type = "text/plain";
    return out;
  }
  out.status = 200;
  out.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  out.acao = origin;
  const auto ends = [&](const char* ext) { return path.ends_with(ext); };
  if (ends(".html")) {
    out.content_type = "text/html";
    out.csp =
        "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' "
        "data:; connect-src 'none'; base-uri 'none'; form-action 'none'";
  } else if (ends(".js")) {
    out.content_type = "text/javascript";
  } else if (ends(".css")) {
    out.content_type = "text/css";
  } else if (ends(".woff2")) {
    out.content_type = "font/woff2";
  } else {
    out.content_type = "text/plain";
  }
  return out;
}

}  // namespace qv::test
