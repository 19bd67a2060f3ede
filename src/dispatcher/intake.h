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

// What became of an event handed to the intake directly (see Intake::deliver).
enum class IntakeResult {
  kActed,           // handled (a /claude request acted on, a stop, another event)
  kIgnored,         // its comment was no request: no command, an own comment, a commenter refused
  kAlreadyHandled,  // its comment had been acted on already (or is being acted on now)
  kDroppedForStop,  // the service stops: nothing was decided
};

// Decodes the relay's deliveries and hands each to the handler its kind names:
// /claude commands to assignment or the stop operation, closed pull requests
// to the stop operation.
class Intake {
 public:
  // `allowUsers` (--allow-user; empty: everyone) and `repo` (the one
  // repository served; empty: any) must outlive the intake. `permission` may
  // be null: every commenter may.
  Intake(const std::vector<std::string>& allowUsers, const std::string& repo, SharedTable& shared, Assigner& assigner,
         SlotFeedback& feedback, StateKeeper& state, ForgejoCommenter& commenter, CommenterPermission* permission,
         Logger& logger);

  // Handles an event exactly as a delivery at /wakeup.
  IntakeResult deliver(const events::WakeupEvent& e);

  ServerResponse handleWakeup(ServerRequest& req);
  // /wakeup on the server's I/O thread, for a body already in memory: the
  // events that need neither the lock nor a peer (see eventMayWait), and bad
  // requests. Nothing for the others, which go to handleWakeup on a worker
  // with the decoded event in the request's hand-over.
  std::optional<ServerResponse> answerWakeupAtOnce(ServerRequest& req, std::string_view body);

 private:
  // A decoded delivery, handled; the relay's reply.
  // A delivery of a comment the forge gave an id ("comment_id") is acted on
  // once: a repeat is logged and answered 200. `result`, when given, learns
  // what became of it.
  ServerResponse handleEvent(const DecodedWakeup& decoded, IntakeResult* result = nullptr);
  // A /claude command in the comment (or review text) on an issue or pull
  // request. False when it is no request (an own comment, a commenter refused).
  bool handleClaudeCommand(const events::WakeupEvent& e, const events::ClaudeCommand& cmd);
  // Records comment `id` (0: nothing) as handled and saves.
  void recordHandled(int64_t id);

  // Whether the event's repository is the one served (ASCII letters in any
  // case, as Forgejo compares names).
  bool serves(const events::WakeupEvent& e) const;

  const std::vector<std::string>& allowUsers_;
  const std::string& repo_;
  SharedTable& shared_;
  Assigner& assigner_;
  SlotFeedback& feedback_;
  StateKeeper& state_;
  ForgejoCommenter& commenter_;
  CommenterPermission* permission_;
  Logger& logger_;
};

}  // namespace tolva::dispatcher
