// The repository the CI commands act on, and the one Forgejo client they
// reach it with (the CI call family).
#pragma once

#include <string>

#include "clients/forgejo_client.h"
#include "clients/forgejo_records.h"

namespace tolva::ci {

struct CiRepo {
  ForgejoClient forge;
  std::string repo;  // owner/name, inserted into paths unescaped

  // The API on https://<host> with the CI convention.
  static CiRepo onHost(const std::string& host, std::string repo, std::string token, HttpClient* http) {
    return CiRepo{ForgejoClient::forHost(host, std::move(token), http, ReplyConvention::kCi), std::move(repo)};
  }
};

}  // namespace tolva::ci
