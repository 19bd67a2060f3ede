// The HTTP server: routes, requests, replies and the server itself. Each
// concept has its own file under support/http/.
#pragma once

#include "support/http/request.h"
#include "support/http/response.h"
#include "support/http/route.h"
#include "support/http/server.h"
