// The CI commands' decoders of Forgejo replies: run listings, task listings,
// a pull request's head, workflow file entries.
//
// Properties: decoding never crashes; a listing that decodes holds exactly
// one record per element of its "workflow_runs" array (none lost, none made
// up); each record decodes on its own to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ci/runs.h"
#include "ci/tasks.h"
#include "ci/workflows.h"
#include "fuzz_check.h"
#include "support/json_reader.h"

namespace {

size_t elementCount(const nlohmann::json& doc) {
  if (!doc.is_object()) return 0;
  const nlohmann::json* runs = tolva::findKey(doc, "workflow_runs");
  return runs && runs->is_array() ? runs->size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolva::ci;
  tolva::Result<nlohmann::json> doc = tolva::parseJson(tolva::fuzz::asText(data, size));
  if (!doc) return 0;
  const size_t count = elementCount(*doc);

  if (auto runs = decodeRunListing(*doc)) {
    FUZZ_CHECK(runs->size() == count, doc->dump());
    for (size_t i = 0; i < runs->size(); ++i) {
      auto one = decodeWorkflowRun((*tolva::findKey(*doc, "workflow_runs"))[i]);
      FUZZ_CHECK(one && one->id == (*runs)[i].id && one->title == (*runs)[i].title &&
                     one->indexInRepo == (*runs)[i].indexInRepo &&
                     one->created.identical((*runs)[i].created),
                 doc->dump());
    }
  }
  if (auto tasks = decodeTaskListing(*doc)) {
    FUZZ_CHECK(tasks->size() == count, doc->dump());
    for (size_t i = 0; i < tasks->size(); ++i) {
      auto one = decodeCiTask((*tolva::findKey(*doc, "workflow_runs"))[i]);
      FUZZ_CHECK(one && one->id == (*tasks)[i].id && one->name == (*tasks)[i].name &&
                     one->runNumber == (*tasks)[i].runNumber,
                 doc->dump());
    }
  }
  (void)decodePrResponse(*doc);
  (void)decodeWorkflowFile(*doc);
  if (doc->is_array()) {
    for (const nlohmann::json& entry : *doc) (void)decodeWorkflowFile(entry);
  }
  return 0;
}
