#pragma once
// Turning a handler's result into a command reply: ordered records as their finished text, no value as null.
#include "dispatch/command.hpp"
#include "dispatch/ordered_reply.hpp"

namespace vornale {

inline Reply ordered_answer(const Result<OrderedJson>& r) {
  if (!r) return r.failure();
  return ordered_reply(*r);
}

inline Reply null_answer(const Result<void>& r) {
  if (!r) return r.failure();
  return Json(nullptr);
}

}  // namespace vornale
