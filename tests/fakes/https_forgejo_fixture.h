// A test fixture for running the built tolva against a fake Forgejo: a fresh
// temporary directory, a throwaway certificate authority in it, and a
// recording server on 127.0.0.1 that speaks HTTPS with a certificate from that
// authority. Removed again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"

namespace tolva::testing {

// A run of the built tolva with `args` that trusts the authority of `certs`
// only (SSL_CERT_FILE) and goes to the fake directly (no proxy settings).
inline ChildOptions trustingChildOf(const TestCertificates& certs, std::vector<std::string> args) {
  ChildOptions o;
  o.args = std::move(args);
  o.env = {{"SSL_CERT_FILE", certs.caFile}};
  o.unsetEnv = {"SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "http_proxy",
                "HTTP_PROXY",   "all_proxy",   "ALL_PROXY"};
  return o;
}

class HttpsForgejoFixture : public ::testing::Test {
 protected:
  // `tempPrefix` names the temporary directory (/tmp/<tempPrefix>-XXXXXX).
  explicit HttpsForgejoFixture(std::string tempPrefix) : tempPrefix_(std::move(tempPrefix)) {}

  void SetUp() override {
    dir_ = makeTempDir(tempPrefix_);
    certs_ = makeTestCertificates(dir_);
    ASSERT_FALSE(certs_.caFile.empty());
    server_ = std::make_unique<RecordingServer>(certs_);
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A run of the built tolva with `args` that trusts the fake's authority
  // only (SSL_CERT_FILE) and goes to it directly (no proxy settings).
  ChildOptions trustingChild(std::vector<std::string> args) const { return trustingChildOf(certs_, std::move(args)); }

  std::string dir_;   // the temporary directory
  std::string host_;  // "127.0.0.1:PORT" of the fake
  TestCertificates certs_;
  std::unique_ptr<RecordingServer> server_;

 private:
  std::string tempPrefix_;
};

}  // namespace tolva::testing
