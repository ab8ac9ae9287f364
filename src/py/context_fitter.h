// Context fitting of the module: MessageSlot, FitResult and the fitting,
// truncation and scoring functions.
#pragma once

#include "core/context_fitter/fitter.h"
#include "py/frame/entry.h"

namespace pelrin::py {

template <>
struct ClassOf<context_fitter::MessageSlot> {
  static ClassDef& def();
};
template <>
struct ClassOf<context_fitter::FitResult> {
  static ClassDef& def();
};

// The class objects (borrowed), or nullptr with an exception set.
PyTypeObject* message_slot_type();
PyTypeObject* fit_result_type();

extern const FunctionDef kFitContext;
extern const FunctionDef kTruncateMessage;
extern const FunctionDef kBatchScoreMessages;

}  // namespace pelrin::py
