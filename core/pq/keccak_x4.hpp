// Four Keccak sponges stepped together, one 64-bit lane of each in every
// AVX2 register. ML-KEM and ML-DSA expand their matrices and noise from many
// independent SHAKE instances of equal input length; four at a time cost
// little more than one. Runs only on the vector path (see vector_path.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::pq {

inline constexpr std::size_t kKeccakWays = 4;

class KeccakX4 {
 public:
  KeccakX4(std::size_t rate_bytes, std::uint8_t domain) noexcept;
  ~KeccakX4();
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;

  // Absorbs four messages of the same length, each prefix || suffix (the
  // prefix a seed, the suffix its index bytes), and pads them. Called once,
  // on a fresh object; together they must be shorter than one block (a
  // longer input is a broken invariant and stops).
  void absorb_once(std::span<const std::uint8_t> prefix,
                   const std::array<std::span<const std::uint8_t>, kKeccakWays>& suffixes);

  // Squeezes the next whole block (rate bytes) into each of the four outputs.
  void squeeze_block(const std::array<std::uint8_t*, kKeccakWays>& out) noexcept;

 private:
  // Lane i of sponge w at lanes_[4 i + w].
  alignas(32) std::array<std::uint64_t, 25 * kKeccakWays> lanes_{};
  std::size_t rate_;
  std::uint8_t domain_;
};

}  // namespace qv::pq
