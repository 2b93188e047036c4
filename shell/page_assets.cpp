/*
 * Finds an embedded file by its path, unpacks it, and gathers the policy hashes for a document. A
 * lookup scans the table and passes the entry's bytes to the decoder, which fills a new buffer. No
 * state is kept between calls, so they may come in any order.
 */
#include "shell/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace qv::shell {
namespace {

// Frees the decoder state on every way out of decode_stream, early returns included.
struct DecoderDelete {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDelete>;

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_stream(std::span<const std::uint8_t> stream) {
  const Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::uint8_t piece[kDecodePieceBytes];
  std::size_t offset = 0;
  for (;;) {
    // A stream of 10000 bytes goes in as 4096, 4096 and 1808.
    const std::size_t take = std::min(kDecodePieceBytes, stream.size() - offset);
    const std::uint8_t* in = stream.data() + offset;
    std::size_t available_in = take;
    BrotliDecoderResult result;
    // One input piece can unpack to far more than `piece` holds, so the output is drained before
    // more input is given.
    do {
      std::uint8_t* next_out = piece;
      std::size_t available_out = sizeof piece;
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &in, &available_out,
                                             &next_out, nullptr);
      out.insert(out.end(), piece, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += take - available_in;
    switch (result) {
      // Bytes after the end of the stream are ignored.
      case BROTLI_DECODER_RESULT_SUCCESS: return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The input ran out before the stream ended: a cut stream.
        if (offset == stream.size()) return std::nullopt;
        break;
      default: return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> lookup_asset(AssetTable table, std::string_view path) {
  const auto it = std::ranges::find(table, path, &EmbeddedAsset::path);
  if (it == table.end()) return std::nullopt;
  return decode_stream(it->data);
}

// A path without an entry of its own still gets the shared sources.
std::vector<PolicyHash> policy_hashes(const PageAssets& assets, std::string_view path) {
  std::vector<PolicyHash> out(assets.shared_hashes.begin(), assets.shared_hashes.end());
  for (const auto& document : assets.document_hashes) {
    if (document.path == path)
      out.insert(out.end(), document.hashes.begin(), document.hashes.end());
  }
  return out;
}

// The views point at the table's own path text, not at copies.
std::vector<std::string_view> asset_paths(AssetTable table) {
  std::vector<std::string_view> out;
  for (const auto& entry : table) out.push_back(entry.path);
  return out;
}

}  // namespace qv::shell
