// Event intake at /wakeup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/assignment.h"
#include "dispatcher/commenter.h"
#include "dispatcher/commenter_permission.h"
#include "dispatcher/shared_table.h"
#include "dispatcher/slot_feedback.h"

#include "events/claude_command.h"
#include "events/event_kinds.h"
#include "events/wakeup_event.h"
#include "support/http_server.h"
#include "support/logger.h"

namespace tolva::dispatcher {

// A delivery decoded once, with its kind and the /claude command of its
// comment (none unless the kind carries one). The quick answer on the I/O thread
// leaves it in the request's hand-over for the handler on the worker.
struct DecodedWakeup {
  events::WakeupEvent event;
  const events::EventKindInfo* kind = &events::infoOf(events::EventKind::kUnknown);
  events::ClaudeCommand command;
};
DecodedWakeup withCommand(events::WakeupEvent event);

// Whether handling the event may wait for the dispatcher's lock or call a
// slot or Forgejo (the kind's row says when). Anything else is answered at
// once, on the server's I/O thread.
bool eventMayWait(const DecodedWakeup& d);

// Replaces an empty intent.
inline constexpr const char* kNoInstructions = "(no specific instructions)";

// Decodes the relay's deliveries and hands each to the handler its kind names:
// /claude commands to assignment or the stop operation, closed pull requests
// to the stop operation.
class Intake {
 public:
  // `allowUsers` (--allow-user; empty: everyone) and `repo` (the one
  // repository served; empty: any) must outlive the intake. `permission` may
  // be null: every commenter may.
  Intake(const std::vector<std::string>& allowUsers, const std::string& repo, SharedTable& shared, Assigner& assigner,
         SlotFeedback& feedback, ForgejoCommenter& commenter, CommenterPermission* permission, Logger& logger);

  ServerResponse handleWakeup(ServerRequest& req);
  // /wakeup on the server's I/O thread, for a body already in memory: the
  // events that need neither the lock nor a peer (see eventMayWait), and bad
  // requests. Nothing for the others, which go to handleWakeup on a worker
  // with the decoded event in the request's hand-over.
  std::optional<ServerResponse> answerWakeupAtOnce(ServerRequest& req, std::string_view body);

 private:
  // A decoded delivery, handled; the relay's reply.
  ServerResponse handleEvent(const DecodedWakeup& decoded);
  // A /claude command in the comment (or review text) on an issue or pull request.
  void handleClaudeCommand(const events::WakeupEvent& e, const events::ClaudeCommand& cmd);

  // Whether the event's repository is the one served (ASCII letters in any
  // case, as Forgejo compares names).
  bool serves(const events::WakeupEvent& e) const;

  const std::vector<std::string>& allowUsers_;
  const std::string& repo_;
  SharedTable& shared_;
  Assigner& assigner_;
  SlotFeedback& feedback_;
  ForgejoCommenter& commenter_;
  CommenterPermission* permission_;
  Logger& logger_;
};

}  // namespace tolva::dispatcher
