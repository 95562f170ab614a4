#pragma once
// The control API secret the builder tests pass; the program makes its own
// once per process.

#include <string>

#include "common/result.h"

namespace tovra::test {

inline const Result<std::string> kClashApiSecret = std::string("6f1e2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b");

}  // namespace tovra::test
