// Accounts in a temporary folder, talking to real test mailbox servers over
// TLS: the setting of the contact and invite tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/account.hpp"
#include "net/http_client.hpp"
#include "tests/net/account_fixtures.hpp"
#include "tests/support/mailbox_test_server.hpp"

namespace qv::net::test_support {

// Sends each request over a client that trusts the server the URL names, so
// one account can reach several test servers, each with its own authority.
class RoutingHttp final : public HttpClient {
 public:
  void add(const qv::test::MailboxTestServer& server) {
    routes_.emplace_back(server.base_url(), std::make_shared<HttpsClient>(server.client_hooks()));
  }
  HttpResult send(const HttpRequest& request) const override {
    for (const auto& [base, http] : routes_) {
      if (request.url.starts_with(base + "/")) return http->send(request);
    }
    return std::unexpected(std::string("no test route for ") + request.url);
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<HttpsClient>>> routes_;
};

class AccountsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    other_server_.start();
    http_->add(server_);
    http_->add(other_server_);
  }
  void TearDown() override {
    server_.stop();
    other_server_.stop();
  }

  // A new, saved account on the given server (the main one by default).
  Account& make(const std::string& name, const qv::test::MailboxTestServer* on = nullptr) {
    AccountKey key = test::random_account_key();
    keys_.emplace(name, AccountKey(key.view()));
    auto made = Account::create(scratch_ / name, std::move(key), name,
                                (on ? *on : server_).base_url(), http_);
    if (!made) ADD_FAILURE() << made.error();
    return accounts_.emplace(name, std::move(*made)).first->second;
  }

  // The account as its file holds it now.
  Account reopen(const std::string& name) {
    auto opened = Account::open(scratch_ / name, AccountKey(keys_.at(name).view()), http_);
    if (!opened) ADD_FAILURE() << opened.error();
    return std::move(*opened);
  }

  // The file's bytes: every save draws a new salt, so any save changes them.
  std::string file_bytes(const std::string& name) const {
    std::error_code failed;
    const auto size = std::filesystem::file_size(scratch_ / name, failed);
    if (failed) return std::string();
    std::string bytes(size, '\0');
    std::ifstream in(scratch_ / name, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  // The invite text of the account, published on its own server.
  std::string published_invite(Account& account) {
    auto invite = account.current_invite();
    if (!invite) ADD_FAILURE() << invite.error();
    return invite ? invite->text() : std::string();
  }

  static std::string id_of(const Account& account) {
    return contact_id(account.state.identity.cert.identity);
  }

  qv::test::MailboxTestServer server_;
  qv::test::MailboxTestServer other_server_;
  std::shared_ptr<RoutingHttp> http_ = std::make_shared<RoutingHttp>();
  test::ScratchFolder scratch_;
  std::map<std::string, AccountKey> keys_;
  std::map<std::string, Account> accounts_;
};

}  // namespace qv::net::test_support
