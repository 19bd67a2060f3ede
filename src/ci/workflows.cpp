/*
 * Lists a repository's workflow files and starts one of them through the server's API. To start
 * one, the name has to pass checkWorkflowName first, because dispatchWorkflow puts it into the URL
 * path unescaped; parseWorkflowInputs supplies the map that becomes the request's "inputs".
 */
#include "ci/workflows.h"

#include <fmt/format.h>

#include "ci/run_listing.h"
#include "clients/forgejo_client.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/quote.h"

namespace tolva::ci {

Result<WorkflowFile> decodeWorkflowFile(const nlohmann::json& v) {
  WorkflowFile f;
  if (auto st = requireRecord(v, "workflowFile"); !st) return fail(st.error());
  if (auto st = readField(getString(v, "name"), f.name); !st) return fail(st.error());
  if (auto st = readField(getString(v, "path"), f.path); !st) return fail(st.error());
  return f;
}

// The first directory that exists gives the whole answer, even when its list is empty; later ones
// are neither read nor merged.
Result<std::vector<WorkflowFile>> listWorkflows(const CiRepo& c) {
  Error firstMissing;
  for (const char* dir : kWorkflowDirs) {
    Error missing;
    auto doc = c.forge.getUnlessMissing(fmt::format("repos/{}/contents/{}", c.repo, dir), &missing);
    if (!doc) return fail(doc.error());
    if (!doc->has_value()) {
      // Compares pointers, not text: `dir` is a copy of the array's element. If no directory
      // exists, the error returned is the one for the first.
      if (dir == kWorkflowDirs[0]) firstMissing = missing;
      continue;
    }
    return decodeList<WorkflowFile>(**doc, "main.workflowFile", decodeWorkflowFile);
  }
  return fail(firstMissing);
}

Status checkWorkflowName(const std::string& name) {
  bool bad = name.empty() || name == "." || name == "..";
  // The unsigned type matters: as a negative char, a UTF-8 byte such as 0xC3 would be below 0x20
  // and be refused.
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7F || ch == '/' || ch == '\\' || ch == '?' || ch == '#' ||
        ch == '%') {
      bad = true;
    }
  }
  if (!bad) return ok();
  return fail(fmt::format(
      "invalid workflow file name {}: give the file name alone, without \"/\", \"\\\", \"?\", "
      "\"#\", \"%\" or control characters",
      quote(name)));
}

Result<std::map<std::string, std::string>> parseWorkflowInputs(
    const std::vector<std::string>& pairs) {
  std::map<std::string, std::string> inputs;
  for (const auto& pair : pairs) {
    // Splits at the first "=": "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty
    // value. A repeated key keeps its last value.
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      return fail(fmt::format("invalid --input {}: want key=value", quote(pair)));
    }
    inputs[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return inputs;
}

Status dispatchWorkflow(const CiRepo& c, const std::string& workflow, const std::string& ref,
                        const std::map<std::string, std::string>& inputs) {
  JsonWriter body;
  body.beginObject().key("ref").string(ref);
  // "inputs" is left out altogether when there are none.
  if (!inputs.empty()) {
    body.key("inputs").beginObject();
    for (const auto& [k, v] : inputs) body.key(k).string(v);
    body.endObject();
  }
  body.endObject();
  ForgejoCall call{"POST", fmt::format("repos/{}/actions/workflows/{}/dispatches", c.repo, workflow),
                   body.take()};
  call.statusOnly = true;
  auto resp = c.forge.send(call);
  if (!resp) return fail(resp.error());
  return ok();
}

void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files) {
  out << padRight("FILE", 40) << " PATH\n";
  out << std::string(80, '-') << '\n';
  // A name longer than 40 characters is not cut, so it pushes its path to the right.
  for (const auto& f : files) out << padRight(f.name, 40) << ' ' << f.path << '\n';
}

}  // namespace tolva::ci
