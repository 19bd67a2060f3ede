/*
 * Admits a request or answers it 401, judged by its signature headers. requireSignature keeps the
 * settings in a callable that runs admitSigned on each request, where an empty result means
 * admitted. The verifier is given method, path, body and the current time, and a refusal is
 * reported before the reply is built.
 */
#include "support/http/signed_admission.h"

#include <chrono>
#include <memory>

namespace tolva {

// A target of /a%20b?x=1 gives /a%20b, still encoded; one that does not start with a slash falls
// back to request.path().
std::string signedPath(const ServerRequest& request) {
  const std::string& target = request.target();
  if (target.starts_with('/')) return target.substr(0, target.find('?'));
  return request.path();
}

std::optional<ServerResponse> admitSigned(const SignedAdmission& admission, ServerRequest& request,
                                          std::string_view body) {
  PresentedSignature presented;
  if (std::string ts = request.header(kTimestampHeader); !ts.empty()) presented.timestamp = std::move(ts);
  if (std::string sig = request.header(kSignatureHeader); !sig.empty()) presented.signature = std::move(sig);
  // Either header alone is enough to have the request checked, even with acceptUnsigned.
  if (!presented.timestamp && !presented.signature && admission.acceptUnsigned) return std::nullopt;
  std::vector<std::string_view> keys(admission.keys.begin(), admission.keys.end());
  // Stays so when no verifier is set, which refuses the request.
  SignatureCheck check = SignatureCheck::kWrong;
  if (admission.verifier) {
    check = admission.verifier
                ->verify(presented, keys, request.method(), signedPath(request), body,
                         unixSeconds(std::chrono::system_clock::now()))
                .check;
  }
  if (check == SignatureCheck::kOk) return std::nullopt;
  const std::string_view reason = refusalReason(check);
  if (admission.refused) {
    std::string peer = request.peer();
    admission.refused(peer.empty() ? std::string("unknown") : peer, request.path(), reason);
  }
  return ServerResponse::error(401, std::string(reason));
}

Admission requireSignature(SignedAdmission admission) {
  return [a = std::make_shared<const SignedAdmission>(std::move(admission))](ServerRequest& request,
                                                                            std::string_view body) {
    return admitSigned(*a, request, body);
  };
}

}  // namespace tolva
