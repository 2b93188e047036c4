// Reading a fetch reply as it arrives: 100 items with blobs of the size of
// an ordinary padded envelope in base64, fed in the pieces the HTTP client
// hands over (16 KiB, curl's usual write size) and in one piece.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/fetch_reply.hpp"
#include "net/mailbox_wire.hpp"

namespace {

constexpr int kItems = 100;
constexpr std::size_t kBlobChars = 8192;

std::string reply_of_items() {
  std::string reply = R"({"items":[)";
  for (int i = 0; i < kItems; ++i) {
    if (i > 0) reply += ',';
    reply += R"({"id":)" + std::to_string(1000 + i) + R"(,"blob":")";
    for (std::size_t c = 0; c < kBlobChars; ++c) reply += "ABCDEFGHabcdefgh+/01"[c % 20];
    reply += R"("})";
  }
  reply += "]}";
  return reply;
}

void BM_FetchReplyRead(benchmark::State& state) {
  const std::string reply = reply_of_items();
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t blob_chars = 0;
  for (auto _ : state) {
    qv::net::FetchReplyReader reader(qv::net::kItemBlobLimit, [&](qv::net::ReplyItem item) {
      if (item.blob) blob_chars += item.blob->size();
    });
    bool going = true;
    for (std::size_t at = 0; going && at < reply.size(); at += piece) {
      going = reader.feed(std::string_view(reply).substr(at, piece));
    }
    if (!going || !reader.finish()) state.SkipWithError("the reply did not read");
  }
  benchmark::DoNotOptimize(blob_chars);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_FetchReplyRead)->Arg(16384)->Arg(1 << 30)->Unit(benchmark::kMicrosecond);

}  // namespace
