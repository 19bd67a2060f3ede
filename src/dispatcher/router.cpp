// The dispatcher's route table.
#include "dispatcher/dispatcher.h"

namespace tolva::dispatcher {

std::map<std::string, Handler> Dispatcher::Router() {
  return {
      {"/wakeup", [this](ServerRequest& r) { return HandleWakeup(r); }},
      {"/slot/free", [this](ServerRequest& r) { return HandleSlotFree(r); }},
      {"/slot/opened-pr", [this](ServerRequest& r) { return HandleSlotOpenedPR(r); }},
      {"/slots", [this](ServerRequest& r) { return HandleSlots(r); }},
      {"/queue", [this](ServerRequest& r) { return HandleQueue(r); }},
      {"/broadcast", [this](ServerRequest& r) { return HandleBroadcast(r); }},
      // Health: any method, 200, empty body.
      {"/healthz", [](ServerRequest&) { return ServerResponse::empty(); }},
  };
}

}  // namespace tolva::dispatcher
