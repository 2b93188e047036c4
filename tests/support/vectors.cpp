/*
 * Turns hex text and vector files into test inputs; bad hex or malformed JSON throws, while a
 * missing file only marks the running test as failed.
 */
#include "tests/support/vectors.hpp"

#include <gtest/gtest.h>

#include "core/hex.hpp"

#include <fstream>
#include <stdexcept>

namespace qv::test {

std::vector<std::uint8_t> unhex(std::string_view hex) {
  auto bytes = qv::from_hex(hex);
  if (!bytes) throw std::invalid_argument("bad hex in test data");
  return std::move(*bytes);
}

std::string tohex(std::span<const std::uint8_t> bytes) { return qv::to_hex(bytes); }

nlohmann::json load_wycheproof(const std::string& name) {
  const std::string path = std::string(QV_VECTORS_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "missing test vectors: " << path;
    // An empty group list lets a caller's loop over the groups run zero times.
    return nlohmann::json::object({{"testGroups", nlohmann::json::array()}});
  }
  return nlohmann::json::parse(in);
}

}  // namespace qv::test
