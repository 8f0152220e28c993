// The ids of the measurement protocol: a probe, a line task, a test (opaque strings chosen
// elsewhere) and a raw chunk (a UUID the probe mints). Each is its own type, so a task id and a
// test id with the same text can neither be mixed up nor compared; all travel in JSON as strings.
#pragma once

#include "corvan/core/string_id.h"
#include "tessal/protocol/chunk_id.h"

namespace tessal::protocol {

struct ProbeIdTag;
struct TaskIdTag;
struct TestIdTag;

// The probe's id as configured.
using ProbeId = corvan::core::StringId<ProbeIdTag>;
// The id of one line task, chosen by the agent.
using TaskId = corvan::core::StringId<TaskIdTag>;
// The id of one test, chosen by the agent.
using TestId = corvan::core::StringId<TestIdTag>;

}  // namespace tessal::protocol
