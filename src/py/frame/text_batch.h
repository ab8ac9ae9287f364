// Lists of str handed to pool work that may outlive the call
// (platform::speculative_map): the batch holds a reference to every item,
// and the references are dropped under the interpreter lock.
#pragma once

#include "py/python.h"

#include <memory>

#include "core/base/shared_texts.h"
#include "core/platform/worker_pool.h"
#include "py/frame/errors.h"
#include "py/frame/gil.h"
#include "py/frame/signature.h"

namespace pelrin::py {

// Converts a sequence of str under the sequence rule, with the errors and
// notes of a list of str parameter. The batch views each str's UTF-8 bytes
// in place and holds a reference to it. False with an exception set.
bool convert_text_batch(PyObject* o, std::shared_ptr<const SharedTexts>& out);

// The values as a new list of int, or nullptr with an exception set. When
// the caller's handle is the batch's last (no pool thread holds it any
// more), the batch's references are dropped in the same walk.
PyObject* values_to_list(const platform::MapValues& values,
                         std::shared_ptr<const SharedTexts> batch);

// Drops the references of batches that have been let go of (by this call,
// or by a pool thread that finished after its call had returned). Called
// with the lock held at the end of every batch call, from a pending call
// that a late pool thread asks for, and when the interpreter exits.
void release_let_go_batches();

// Registers the drain at interpreter exit (once); false with an exception
// set.
bool register_text_batch_exit();

// The scope of one batch call on this thread: batches let go of on this
// thread meanwhile need no pending call, since the scope's end drains them.
class DrainsAtEnd {
 public:
  DrainsAtEnd() noexcept;
  DrainsAtEnd(const DrainsAtEnd&) = delete;
  DrainsAtEnd& operator=(const DrainsAtEnd&) = delete;
  ~DrainsAtEnd();

 private:
  bool outer_;
};

// The body of an entry over one list of str parameter: converts it, runs
// map(batch) without the lock when the text is large, and returns the
// values as a list of int. The call keeps its own handle on the batch, so
// it is usually the one that lets go of it, after the step.
template <class Map>
PyObject* text_batch_call(PyObject* texts, const Param& param, Map&& map) {
  if (!register_text_batch_exit()) return nullptr;
  DrainsAtEnd drains_at_end;
  clear_failed_indices();
  std::shared_ptr<const SharedTexts> batch;
  if (!convert_text_batch(texts, batch)) {
    add_processing_note(param.name);
    return nullptr;
  }
  const std::size_t bytes = batch->bytes;
  const platform::MapValues values = run_large(bytes, [&] { return map(batch); });
  return values_to_list(values, std::move(batch));
}

}  // namespace pelrin::py
