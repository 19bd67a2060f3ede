// The tea CLI's configuration file (YAML) and the host names of its login
// URLs. Input: the first line is the host asked for, the rest the file.
//
// Properties:
// - nothing throws out of the lookup, whatever the file holds;
// - the lookup is a function of its input (asking twice gives one answer);
// - a host name read from a URL, when it is a plain DNS name, reads back
//   unchanged from "https://<name>/".
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "clients/tea_config.h"
#include "support/url.h"
#include "fuzz_check.h"

namespace {

bool plainDnsName(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = tolva::fuzz::asText(data, size);
  size_t nl = input.find('\n');
  std::string host(input.substr(0, nl));
  std::string text(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));

  try {
    std::optional<std::string> token = tolva::tokenFromTeaConfigText(text, host);
    std::optional<std::string> again = tolva::tokenFromTeaConfigText(text, host);
    FUZZ_CHECK(token == again, host);

    std::optional<std::string> name = tolva::urlHostName(host);
    if (name && plainDnsName(*name)) {
      std::optional<std::string> back = tolva::urlHostName("https://" + *name + "/");
      FUZZ_CHECK(back && *back == *name, *name);
    }
  } catch (const std::exception& e) {
    tolva::fuzz::propertyFailed(__FILE__, __LINE__, "no exception escapes", e.what());
  }
  return 0;
}
