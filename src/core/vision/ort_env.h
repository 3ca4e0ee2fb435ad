#pragma once
// Every ONNX Runtime environment of the program (and of its tests and
// benchmarks) comes from here, so none starts with telemetry on.
#include <onnxruntime_cxx_api.h>

namespace velmo {

// An environment logging errors only, with the runtime's telemetry switched off
// before it starts and on the environment itself.
Ort::Env make_ort_env(const char* logid);

}  // namespace velmo
