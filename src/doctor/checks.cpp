/*
 * Runs the doctor's checks in a fixed order and gathers their results, each with a suggested
 * remedy where something failed. Early checks leave facts for later ones: the token found, how the
 * forge took it, and whether the relay and the dispatcher answer. runChecks owns these facts and
 * passes them on by reference, so its order of calls matters. A failure doesn't stop the run;
 * checks that depend on it report themselves as skipped, so one cause isn't reported as several
 * failures.
 */
#include "doctor/checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>

#include "agent/slot_identity.h"
#include "cli/defaults.h"
#include "clients/forgejo_client.h"
#include "clients/forgejo_token.h"
#include "dispatcher/status_command.h"
#include "doctor/delivery_checks.h"
#include "support/json_reader.h"
#include "support/quote.h"
#include "support/repo_name.h"
#include "support/system_error.h"
#include "support/url.h"

namespace tolva::doctor {
namespace {

struct Token {
  std::string value;  // empty: none
};

// FORGEJO_TOKEN wins over a tea login, which isn't even looked up when the variable is set.
// `token` is filled only on the two paths that pass; otherwise it stays empty and checkForgejo
// skips. Whether the forge accepts the token is left to that check.
CheckResult checkToken(const DoctorOptions& opts, World& world, Token& token) {
  const std::string host = tokenHost(opts.forgejoUrl);
  if (std::string env = world.env("FORGEJO_TOKEN"); !env.empty()) {
    token.value = env;
    return pass("token", "from the environment (FORGEJO_TOKEN)");
  }
  TeaLookup login = lookUpTeaLogin(world, host);
  const std::string fix = fmt::format(
      "Set FORGEJO_TOKEN (for the services in ~/.config/tolva/env) or run `tea login add` for {}.", host);
  // The cases that know the exact problem return here; kNoLogin leaves the switch for the general
  // failure below it.
  switch (login.problem) {
    case TeaLookup::Problem::kNone:
      token.value = login.token;
      // A tea login may have no name, and then the host identifies it in the message.
      return pass("token", login.login.empty()
                               ? fmt::format("from a tea login for {} in {}", quote(host), login.file)
                               : fmt::format("from tea login {} in {}", quote(login.login), login.file));
    case TeaLookup::Problem::kTokenElsewhere:
      return failed("token",
                    fmt::format("tea login {} in {} keeps its token outside the file", quote(login.login), login.file),
                    fix);
    case TeaLookup::Problem::kExpired:
      return failed("token", fmt::format("the token of tea login {} in {} has expired", quote(login.login), login.file),
                    fmt::format("Run `tea login add` again for {}, or set FORGEJO_TOKEN.", host));
    case TeaLookup::Problem::kNoLogin:
      break;
  }
  return failed("token", fmt::format("neither FORGEJO_TOKEN nor a tea login for {}", quote(host)), fix);
}

// How the forge took the token, for the checks that need it.
enum class Forge { kNoToken, kUnreachable, kRefused, kNotForgejo, kAccepted };

// Gives an empty text for kAccepted, so a caller has to rule that case out before using the result
// as a reason.
std::string forgeSkipReason(Forge forge) {
  switch (forge) {
    case Forge::kNoToken: return "no token to try";
    case Forge::kUnreachable: return "Forgejo is not reachable";
    case Forge::kRefused: return "Forgejo did not accept the token";
    case Forge::kNotForgejo: return "Forgejo's API did not answer at that URL";
    case Forge::kAccepted: break;
  }
  return {};
}

// Moves `forge` on before each test, so that every early return leaves the state that fits it.
// checkRepo reads that state to decide whether asking the forge makes sense.
CheckResult checkForgejo(const DoctorOptions& opts, World& world, const Token& token, Forge& forge) {
  forge = Forge::kNoToken;
  if (token.value.empty()) return skipped("forgejo", "no token to try");
  const ForgejoClient api(opts.forgejoUrl, token.value, world.http, ReplyConvention::kInspect);
  ForgejoCall call{"GET", "user"};
  call.timeout = kCheckTimeout;
  Result<HttpResponse> response = api.send(call);
  // Set before the reply is looked at: if there is none, the return below leaves this value
  // behind.
  forge = Forge::kUnreachable;
  if (!response) {
    return failed("forgejo", fmt::format("{} not reachable: {}", opts.forgejoUrl, response.error().message()),
                  "Check --forgejo-url (or the compiled-in default) and the network or VPN to the forge.");
  }
  // Something answered. This value now stands for all the remaining failures except a 401 or 403,
  // which sets kRefused.
  forge = Forge::kNotForgejo;
  if (response->status == 401 || response->status == 403) {
    forge = Forge::kRefused;
    return failed("forgejo", fmt::format("{} refuses the token (HTTP {})", opts.forgejoUrl, response->status),
                  "Make a new token in Forgejo (Settings > Applications) and put it in FORGEJO_TOKEN or tea's login.");
  }
  if (response->status != 200) {
    // The API's path is added to the base URL: a base that has it already
    // asks for /api/v1/api/v1/user.
    const bool hasApiPath = opts.forgejoUrl.find("/api/v1") != std::string::npos;
    return failed("forgejo", fmt::format("GET {} returned HTTP {}", api.url("user"), response->status),
                  hasApiPath ? "Drop /api/v1 from --forgejo-url: it takes the forge's base URL."
                             : "Check that --forgejo-url is the forge's base URL (where its web pages are) and that "
                               "Forgejo answers there.");
  }
  // Status 200 alone doesn't prove that this is Forgejo, since another site may answer with a web
  // page. Only a JSON object with a login that isn't empty counts.
  Result<nlohmann::json> user = parseJson(response->body);
  Result<std::string> loginName =
      user && user->is_object() ? getString(*user, "login") : Result<std::string>(fail("not a user"));
  if (!loginName || loginName->empty()) {
    return failed("forgejo", fmt::format("{} answered /api/v1/user without a login", opts.forgejoUrl),
                  "Check that --forgejo-url leads to Forgejo and not to another site.");
  }
  forge = Forge::kAccepted;
  return pass("forgejo", fmt::format("{} accepts the token of {}", opts.forgejoUrl, quote(*loginName)));
}

// The name is checked before the forge's state, so a malformed --repo is reported even when there
// is no token, and before it becomes part of the request's path.
CheckResult checkRepo(const DoctorOptions& opts, World& world, const Token& token, Forge forge) {
  if (Status st = checkRepoName(opts.repo); !st) {
    return failed("repository", st.error().message(), "Give --repo as owner/name.");
  }
  if (forge != Forge::kAccepted) return skipped("repository", forgeSkipReason(forge));
  const ForgejoClient api(opts.forgejoUrl, token.value, world.http, ReplyConvention::kInspect);
  ForgejoCall call{"GET", "repos/" + opts.repo};
  call.timeout = kCheckTimeout;
  Result<HttpResponse> response = api.send(call);
  if (response && response->status == 200) return pass("repository", fmt::format("{} is visible", opts.repo));
  // Reached both for a reply other than 200 and for no reply at all, so the detail is taken from
  // whichever there is.
  std::string detail = response ? fmt::format("{} returned HTTP {}", opts.repo, response->status)
                                : response.error().message();
  return failed("repository", detail,
                "Check --repo (owner/name) and that the token's user may read that repository.");
}

CheckResult checkRelay(const DoctorOptions& opts, World& world, bool& up) {
  // Any HTTP answer shows the relay is there; nothing is registered.
  Result<HttpResponse> response = askService(world, opts.relay + "/register");
  if (!response) {
    return failed("relay", fmt::format("{} not reachable: {}", opts.relay, response.error().message()),
                  "Fix the relay URL (--relay, or TOLVA_DEFAULT_RELAY_URL at build time) or the network or VPN "
                  "to it.");
  }
  // Lower statuses pass, because even a refusal comes from a running server: 405 counts as up, 502
  // doesn't.
  if (response->status >= 500) {
    return failed("relay", fmt::format("{} answers HTTP {}", opts.relay, response->status),
                  "The relay is up but failing: look at its log.");
  }
  // Set only on the passing path; the caller has to start it as false.
  up = true;
  return pass("relay", fmt::format("{} answers", opts.relay));
}

// Stricter than checkRelay: only a 200 from /healthz counts, and any other status is taken as a
// sign that a different program holds the port. As there, `up` changes only on success.
CheckResult checkDispatcher(const DoctorOptions& opts, World& world, bool& up) {
  Result<HttpResponse> response = askService(world, opts.dispatcherUrl + "/healthz");
  const std::string fix =
      "Start it (`systemctl --user start tolva-dispatcher`, `launchctl kickstart gui/$(id -u)/tolva.dispatcher` "
      "or `tolva dispatcher run`), or point --dispatcher-url at it.";
  if (!response) {
    return failed("dispatcher", fmt::format("{} not answering: {}", opts.dispatcherUrl, response.error().message()),
                  fix);
  }
  if (response->status != 200) {
    // When the URL yields no port, the lsof command is given the default dispatcher port.
    return failed("dispatcher", fmt::format("{}/healthz returned HTTP {}", opts.dispatcherUrl, response->status),
                  fmt::format("Something else holds the port: find it with `lsof -nP -iTCP:{} -sTCP:LISTEN`.",
                              urlPort(opts.dispatcherUrl).value_or(kDefaultDispatcherPort)));
  }
  up = true;
  return pass("dispatcher", fmt::format("{} answers", opts.dispatcherUrl));
}

// Appends to `out` instead of returning one result, because each slot gets a result of its own.
// The early exits return the void result of push_back, which adds one entry and leaves.
void checkSlots(const DoctorOptions& opts, World& world, bool dispatcherUp, std::vector<CheckResult>& out) {
  if (!dispatcherUp) return out.push_back(skipped("slots", "the dispatcher is not answering"));
  // fetchStatus has already checked each slot's listener, so the loop below only turns the answers
  // into results and sends nothing itself.
  Result<dispatcher::StatusView> view = dispatcher::fetchStatus(*world.http, opts.dispatcherUrl);
  if (!view) {
    return out.push_back(failed("slots", view.error().message(),
                                "Check that --dispatcher-url leads to the dispatcher (its /slots)."));
  }
  if (view->slots.empty()) return out.push_back(skipped("slots", "the dispatcher has no slots"));
  for (const dispatcher::SlotRow& s : view->slots) {
    const std::string name = "slot " + s.name;
    switch (s.listener) {
      case dispatcher::ListenerCheck::kAnswers:
        out.push_back(pass(name, fmt::format("listener at {} answers as {}", s.url, s.name)));
        break;
      case dispatcher::ListenerCheck::kOtherSlot:
        // The name was reported by whatever listens at that URL, so it is quoted, unlike the
        // slot's own name in the passing message.
        out.push_back(failed(name, fmt::format("listener at {} answers as {}", s.url, quote(s.listenerDetail)),
                             "Fix the --slot name=URL pairs (slot N listens on port 19998 + N) and start each "
                             "listener from its own worktree without --slot/--port."));
        break;
      case dispatcher::ListenerCheck::kUnreachable:
        out.push_back(failed(name, fmt::format("listener at {} not answering: {}", s.url, s.listenerDetail),
                             fmt::format("Start `tolva agent wakeup` in the {} worktree (or its service), or fix "
                                         "its URL in --slot.",
                                         s.name)));
        break;
    }
  }
}

// The log's path is built from the slot's name, so outside a slot worktree both checks are
// skipped. Every path adds exactly two results, one for the worktree and one for the log.
void checkWorktree(World& world, std::vector<CheckResult>& out) {
  Result<agent::SlotInfo> slot = agent::currentSlotInfo(world);
  if (!slot) {
    out.push_back(skipped("worktree", "not inside a tolva-slot-N worktree"));
    out.push_back(skipped("wakeup log", "not inside a tolva-slot-N worktree"));
    return;
  }
  out.push_back(pass("worktree", fmt::format("slot {}, port {}", slot->name, slot->port)));
  const std::string log = fmt::format("/tmp/wakeup-{}.log", slot->name);
  // A log that doesn't exist yet gives an empty reason and so passes.
  if (std::string why = untrustedFileReason(log, /*mayBeGroupWritable=*/true); !why.empty()) {
    out.push_back(failed("wakeup log", fmt::format("{}: {}", log, why),
                         fmt::format("Remove it (`rm {}`) or start the listener with another --log-file.", log)));
    return;
  }
  out.push_back(pass("wakeup log", fmt::format("{} is usable", log)));
}

CheckResult checkStateFile(const DoctorOptions& opts) {
  if (opts.stateFile.empty()) return skipped("state file", "--state-file is empty: nothing is persisted");
  struct stat info {};
  // Only a missing file is settled here. Any other lstat error falls through to
  // untrustedFileReason, which repeats the call and puts the error into words.
  if (::lstat(opts.stateFile.c_str(), &info) != 0 && errno == ENOENT) {
    return pass("state file", fmt::format("{} does not exist yet; the first save makes it", opts.stateFile));
  }
  if (std::string why = untrustedFileReason(opts.stateFile, false); !why.empty()) {
    return failed("state file", fmt::format("{}: {}; the dispatcher ignores it and starts empty", opts.stateFile, why),
                  fmt::format("Remove {} (the dispatcher writes a new one at its next save).", opts.stateFile));
  }
  // The mask drops the file type bits from the mode: 0100600 is shown as 0600.
  return pass("state file", fmt::format("{} is trusted (owned by you, mode {:04o})", opts.stateFile,
                                        info.st_mode & 07777));
}

// The secret that signs this user's local calls and from which the relay
// registrations' keys are derived.
CheckResult checkSecret(World& world) {
  const std::string name = "workstation secret";
  const std::string path = workstationSecretFile(world);
  if (path.empty()) return skipped(name, "neither XDG_CONFIG_HOME nor HOME is set");
  struct stat info {};
  // lstat looks at the path itself and not at what a link points to; with stat, the symbolic link
  // test below could never be true.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      // A warning and not a failure, since the file is absent until the first run makes it.
      return warned(name, fmt::format("{} does not exist yet; it is made (mode 0600) on the first run", path),
                    "Nothing to do on this host; where slots run on another host, copy the file there once it "
                    "exists (mode 0600).");
    }
    return failed(name, fmt::format("{} cannot be examined: {}", path, errnoText(errno)),
                  fmt::format("Make {} readable by you, or remove it so that the next run makes a new one.", path));
  }
  const std::string remake =
      fmt::format("Remove {} (`rm {}`); the next run makes a new one (copy it again to slots on other hosts).",
                  path, path);
  // The tests go from kind to owner to mode, and the content is read only after all of them. Each
  // later message can therefore take the earlier points as settled.
  if (S_ISLNK(info.st_mode)) return failed(name, fmt::format("{} is a symbolic link", path), remake);
  if (!S_ISREG(info.st_mode)) return failed(name, fmt::format("{} is not a regular file", path), remake);
  if (info.st_uid != ::geteuid()) {
    return failed(name, fmt::format("{} belongs to another user (uid {})", path, info.st_uid), remake);
  }
  // Any permission bit for group or others fails: 0640 & 077 is 040, while 0600 & 077 is 0.
  if ((info.st_mode & 077) != 0) {
    return failed(name, fmt::format("{} may be read or written by others (mode {:04o})", path, info.st_mode & 07777),
                  fmt::format("Run `chmod 600 {}`; if others may have read it, remove it instead: the next run "
                              "makes a new one.",
                              path));
  }
  // 64 lower-case hex digits and a newline; the text itself is never shown.
  std::string text;
  // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the lstat. A
  // failed open or read leaves `text` empty, which the size test below then reports.
  if (int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    // Larger than the 65 bytes expected, so a file that is too long shows up as a wrong size: one
    // of 70 bytes reads as 70 and fails. With a buffer of exactly 65 it would look right if its
    // first 65 bytes were.
    char buf[80];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  }
  // The first character that isn't a lower-case hex digit has to be the newline at index 64. An
  // upper-case digit at index 10 makes the search return 10, so the text is rejected.
  if (text.size() != 65 || text.back() != '\n' ||
      text.find_first_not_of("0123456789abcdef") != 64) {
    return failed(name, fmt::format("{} does not hold a secret (64 hex digits and a newline)", path), remake);
  }
  return pass(name, fmt::format("{} is yours, mode 0600", path));
}

}  // namespace

// Returns the reply whatever its status and leaves the judgement to the caller, since checkRelay
// and checkDispatcher accept different ones.
Result<HttpResponse> askService(World& world, const std::string& url, std::size_t maxReplyBytes) {
  HttpRequest request;
  request.url = url;
  request.timeout = kCheckTimeout;
  request.maxReplyBytes = maxReplyBytes;
  return world.http->send(request);
}

std::string workstationSecretFile(const World& world) {
  const std::string xdg = world.env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored as if unset, so the result doesn't depend on the working
  // directory; "/x" gives "/x/tolva/secret".
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/tolva/secret";
  const std::string home = world.env("HOME");
  if (!home.empty()) return home + "/.config/tolva/secret";
  return {};
}

// An empty result means no objection, and a missing file gives that too; a caller that treats
// absence differently has to test for it first, as checkStateFile does. The reasons are tried in
// order and only the first is returned.
std::string untrustedFileReason(const std::string& path, bool mayBeGroupWritable) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fmt::format("cannot be examined: {}", errnoText(errno));
  }
  if (S_ISLNK(info.st_mode)) return "a symbolic link";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != ::geteuid()) return fmt::format("owned by another user (uid {})", info.st_uid);
  // For a caller that passes false, mode 0664 is refused because 0664 & 022 is 020, while 0644
  // passes.
  if (!mayBeGroupWritable && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("writable by group or others (mode {:04o})", info.st_mode & 07777);
  }
  return {};
}

// The results are shown in the order they are added here, which isn't quite the order in which the
// checks run.
std::vector<CheckResult> runChecks(const DoctorOptions& opts, World& world) {
  std::vector<CheckResult> out;
  Token token;
  out.push_back(checkToken(opts, world, token));
  out.push_back(checkSecret(world));
  Forge forge = Forge::kNoToken;
  // Needs the token from checkToken and sets `forge` for checkRepo, so these three calls can't be
  // reordered.
  out.push_back(checkForgejo(opts, world, token, forge));
  out.push_back(checkRepo(opts, world, token, forge));
  bool relayUp = false;
  out.push_back(checkRelay(opts, world, relayUp));
  bool dispatcherUp = false;
  // Run now because the delivery facts depend on `dispatcherUp`, but its result is held back so
  // that the relay's results stay together in the list.
  CheckResult dispatcher = checkDispatcher(opts, world, dispatcherUp);
  // Gathered once, after both flags are known, and used by the relay checks and the delivery
  // checks alike.
  const DeliveryFacts facts = gatherDeliveryFacts(opts, world, relayUp, dispatcherUp);
  for (CheckResult& c : relayChecks(opts, facts, world)) out.push_back(std::move(c));
  out.push_back(std::move(dispatcher));
  for (CheckResult& c : deliveryChecks(opts, facts, world, dispatcherUp)) out.push_back(std::move(c));
  checkSlots(opts, world, dispatcherUp, out);
  checkWorktree(world, out);
  out.push_back(checkStateFile(opts));
  return out;
}

}  // namespace tolva::doctor
