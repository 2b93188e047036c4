// Serving one request of the page decodes its entry anew. The shell serves
// on the main thread, so this is what one request costs the window.
#include <benchmark/benchmark.h>

#include <string>

#include "shell/asset_serving.hpp"
#include "shell/embedded_page.hpp"

namespace {

void BM_ServeLargestFont(benchmark::State& state) {
  const qv::shell::PageAssets assets = qv::shell::embedded_page_assets();
  const std::string url = "quorvantis://app/fonts/gloock-latin-400-normal.woff2";
  for (auto _ : state) {
    auto response = qv::shell::serve_request(assets, "quorvantis://app", url);
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_ServeLargestFont);

// The start document with its policy, or the error answer while the
// front-end folder holds no page.
void BM_ServeStartDocument(benchmark::State& state) {
  const qv::shell::PageAssets assets = qv::shell::embedded_page_assets();
  for (auto _ : state) {
    auto response = qv::shell::serve_request(assets, "quorvantis://app", "quorvantis://app/");
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_ServeStartDocument);

}  // namespace
