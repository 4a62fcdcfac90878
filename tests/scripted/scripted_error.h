// A failure that a scripted call returns.
#ifndef ORVO_TESTS_SCRIPTED_SCRIPTED_ERROR_H_
#define ORVO_TESTS_SCRIPTED_SCRIPTED_ERROR_H_

#include <string>

#include "engine/status.h"

namespace orvo::scripted {

struct ScriptedError {
  std::string description;
  std::string domain;
  int code = 0;

  Status status() const { return Status::Error(description, domain, code); }
};

}  // namespace orvo::scripted

#endif  // ORVO_TESTS_SCRIPTED_SCRIPTED_ERROR_H_
