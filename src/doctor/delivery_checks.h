// The checks of `tolva doctor` on the road of a delivery: what the relay says
// about its registrations and the webhooks it received (GET /healthz,
// GET /registrations) and what the dispatcher counts (GET /metrics). A key or
// metric that a service does not serve (one older than the check) makes the
// check a skip that says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/world.h"
#include "doctor/checks.h"

namespace tolva::doctor {

// What the services said, each read once.
struct DeliveryFacts {
  std::optional<nlohmann::json> relayHealth;  // an object
  std::string relayHealthWhy;                 // why not, when not
  std::optional<nlohmann::json> registrations;  // an array
  std::string registrationsWhy;
  std::optional<std::string> metrics;  // the dispatcher's text exposition
  std::string metricsWhy;
  // The hosts under which this workstation's services register: loopback and
  // the LAN address.
  std::vector<std::string> ownHosts;
  int dispatcherPort = 0;
};

DeliveryFacts gatherDeliveryFacts(const DoctorOptions& opts, World& world, bool relayUp, bool dispatcherUp);

// "relay registrations" (open or not) and "webhook" (the last one from Forgejo).
std::vector<CheckResult> relayChecks(const DoctorOptions& opts, const DeliveryFacts& facts, World& world);

// "signed deliveries", "unsigned deliveries", "relay queue" (events the relay
// holds for this workstation) and "catch-up" (requests that came only from
// Forgejo's comment listing).
std::vector<CheckResult> deliveryChecks(const DoctorOptions& opts, const DeliveryFacts& facts, World& world,
                                        bool dispatcherUp);

// The host (without brackets) and port of an http(s) URL; port 0 when the URL
// is not one.
struct UrlHost {
  std::string host;
  int port = 0;
  std::string path;
};
UrlHost urlHost(const std::string& url);

}  // namespace tolva::doctor
