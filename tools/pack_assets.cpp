// The build step's program: pack_assets OUTPUT FUNCTION UI_FOLDER [FONT...]
// writes a C++ source that defines qv::shell::FUNCTION() over the page.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/asset_packer.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: pack_assets OUTPUT FUNCTION UI_FOLDER [FONT...]\n";
    return 2;
  }
  const std::filesystem::path output = argv[1];
  std::vector<std::filesystem::path> fonts(argv + 4, argv + argc);
  for (const auto& font : fonts) {
    if (!std::filesystem::is_regular_file(font)) {
      std::cerr << "pack_assets: font missing: " << font.string()
                << "\nRun `npm ci --ignore-scripts` in the source folder first.\n";
      return 1;
    }
  }
  auto page = qv::tools::pack_page(argv[3], fonts);
  if (!page) {
    std::cerr << "pack_assets: " << page.error() << '\n';
    return 1;
  }
  // Written beside and renamed, so a failed run leaves no half source.
  const std::filesystem::path partial = output.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << qv::tools::generated_source(*page, argv[2]);
    if (!out.flush()) {
      std::cerr << "pack_assets: cannot write " << partial.string() << '\n';
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, output, error);
  if (error) {
    std::cerr << "pack_assets: " << error.message() << '\n';
    return 1;
  }
  return 0;
}
