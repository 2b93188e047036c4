// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, with incremental absorb and squeeze.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::pq {

// FIPS 202, Algorithm 7 with 24 rounds, on 25 lanes.
void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept;

// A Keccak sponge with a byte rate and a domain-separation suffix
// (0x06 for SHA-3, 0x1F for SHAKE). The state is wiped on destruction.
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate_bytes, std::uint8_t domain) noexcept;
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(std::span<const std::uint8_t> data) noexcept;
  // Pads and switches to squeezing; further absorb calls are not allowed.
  void finalize() noexcept;
  // Squeezes any number of bytes, across calls (finalizes first if needed).
  void squeeze(std::span<std::uint8_t> out) noexcept;
  void reset() noexcept;

 private:
  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

// Domain-separation suffixes with the first padding bit (FIPS 202, 6.1 and 6.2).
inline constexpr std::uint8_t kSha3Domain = 0x06;
inline constexpr std::uint8_t kShakeDomain = 0x1F;

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

class Shake128 : public KeccakSponge {
 public:
  Shake128() noexcept : KeccakSponge(kShake128Rate, kShakeDomain) {}
};
class Shake256 : public KeccakSponge {
 public:
  Shake256() noexcept : KeccakSponge(kShake256Rate, kShakeDomain) {}
};

void sha3_256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out) noexcept;
void sha3_512(std::span<const std::uint8_t> data, std::span<std::uint8_t, 64> out) noexcept;
void shake128(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept;
void shake256(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept;

}  // namespace qv::pq
