// The requests of a sync go over one connection to the mailbox server: one
// TCP connection and one TLS handshake, whatever the number of mailboxes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/net/account_pair.hpp"

namespace qv::net {
namespace {

using SyncConnectionTest = test_support::AccountPairTest;

TEST_F(SyncConnectionTest, OneSyncOfFourMailboxesOpensOneConnection) {
  Party a = make_party("Ann");
  Party b = make_party("Bob");
  const std::string ann = introduce(b, a);
  ASSERT_TRUE(b->send(ann, "hello").has_value());

  // Ann's account opened anew over a client of its own, which holds no
  // connection yet. It never synced, so it reads the fixed inbox and the day
  // mailboxes of yesterday, today and tomorrow, and the fixed inbox once
  // more, since it brought items; at noon, a sync on the same day reads
  // only the fixed inbox and today's.
  const auto http = std::make_shared<const HttpsClient>(server_.client_hooks());
  Account opened = reopen(a, http);
  const std::size_t connections = server_.connections();
  const auto before = server_.counters();

  const auto events = opened.sync();
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_EQ(events->size(), 2U);  // the request and its message
  const auto after = server_.counters();
  EXPECT_EQ(after.fetches - before.fetches, 5U);
  EXPECT_EQ(after.acks - before.acks, 1U);
  EXPECT_EQ(server_.connections() - connections, 1U);

  // The next sync finds the connection still open.
  ASSERT_TRUE(opened.sync().has_value());
  EXPECT_EQ(server_.counters().fetches - after.fetches, 2U);
  EXPECT_EQ(server_.connections() - connections, 1U);
}

}  // namespace
}  // namespace qv::net
