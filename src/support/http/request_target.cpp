/*
 * Turns the target of a request line into the path that route lookup compares, working on a view
 * and copying only while it decodes.
 */
#include "support/http/request_target.h"

#include "support/text.h"

namespace tolva {

std::string decodedPath(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && equalsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hexDigitValue(target[i + 1]) >= 0 &&
        hexDigitValue(target[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(target[i + 1]) * 16 + hexDigitValue(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

}  // namespace tolva
