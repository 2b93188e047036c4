// The page as the program serves it, for the page test host: one request
// URL of the given origin in, the response's parts out.
#pragma once

#include <string>

namespace qv::test {

struct PageResponse {
  int status = 500;
  std::string content_type;
  std::string csp;   // empty: no policy header
  std::string acao;  // empty: no Access-Control-Allow-Origin header
  std::string body;
};

PageResponse serve_page(const std::string& origin, const std::string& url);

}  // namespace qv::test
