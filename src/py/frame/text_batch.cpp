// Lists of str shared with pool work, and the references it lets go of.
#include "py/frame/text_batch.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/fork_guard.h"
#include "py/frame/convert.h"

namespace pelrin::py {
namespace {

// How many items ahead the passes over a batch's strs ask for memory.
constexpr Py_ssize_t kAhead = 16;

// A batch and the references that keep its views valid. Destroyed only
// with the lock held: by release_let_go_batches, or where conversion fails.
struct HeldTexts final : SharedTexts {
  ~HeldTexts() override {
    // The strs lie anywhere in memory: each is asked for ahead of its turn.
    const std::size_t ahead = static_cast<std::size_t>(kAhead);
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if (i + ahead < refs.size()) __builtin_prefetch(refs[i + ahead], 1);
      Py_DECREF(refs[i]);
    }
  }
  std::vector<PyObject*> refs;
};

// Batches let go of, whose references wait for the lock. A pool thread may
// let go of one after its call has returned, without the lock: it then asks
// the interpreter to drain the list on the main thread soon (a pending
// call, which needs no lock to ask for), until the interpreter starts
// exiting; whatever is let go of after that stays listed (reachable) until
// the process ends.
struct LetGo {
  std::mutex mutex;
  std::vector<const HeldTexts*> batches;
  std::atomic<bool> any{false};  // batches is not empty (read without the mutex)
  bool drain_asked = false;
  bool exiting = false;
};

LetGo& let_go() {
  // Leaked on purpose: pool threads may still use it while the process exits.
  static LetGo* l = [] {
    auto* p = new LetGo;
    hold_across_fork(p->mutex);
    return p;
  }();
  return *l;
}

// Set on a thread inside text_batch_call, which drains the list at its end.
thread_local bool t_drains_at_end = false;

int drain_pending(void*) {
  {
    LetGo& l = let_go();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.drain_asked = false;
  }
  release_let_go_batches();
  return 0;
}

// Batches let go of on a thread inside text_batch_call: its own list, which
// the call drains at its end without taking the mutex.
thread_local std::vector<const HeldTexts*> t_let_go;

void let_go_of(const SharedTexts* batch) {
  if (t_drains_at_end) {
    t_let_go.push_back(static_cast<const HeldTexts*>(batch));
    return;
  }
  LetGo& l = let_go();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.batches.push_back(static_cast<const HeldTexts*>(batch));
  l.any.store(true, std::memory_order_release);
  if (!l.drain_asked && !l.exiting) {
    l.drain_asked = Py_AddPendingCall(&drain_pending, nullptr) == 0;
  }
}

PyObject* at_exit(PyObject*, PyObject*) {
  {
    LetGo& l = let_go();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.exiting = true;
  }
  release_let_go_batches();
  Py_RETURN_NONE;
}

PyMethodDef kAtExitDef = {"_release_text_batches", &at_exit, METH_NOARGS, nullptr};

}  // namespace

bool register_text_batch_exit() {
  static bool registered = false;
  if (registered) return true;
  PyObject* fn = PyCFunction_New(&kAtExitDef, nullptr);
  if (fn == nullptr) return false;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* r = atexit == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", fn);
  Py_XDECREF(atexit);
  Py_DECREF(fn);
  if (r == nullptr) return false;
  Py_DECREF(r);
  registered = true;
  return true;
}

DrainsAtEnd::DrainsAtEnd() noexcept : outer_(t_drains_at_end) { t_drains_at_end = true; }

DrainsAtEnd::~DrainsAtEnd() {
  t_drains_at_end = outer_;
  if (!outer_) {
    // One at a time off the end: dropping a reference may run a finalizer
    // that makes another batch call on this thread, which adds to the list.
    while (!t_let_go.empty()) {
      const HeldTexts* b = t_let_go.back();
      t_let_go.pop_back();
      delete b;
    }
  }
  release_let_go_batches();
}

bool convert_text_batch(PyObject* o, std::shared_ptr<const SharedTexts>& out) {
  if (!check_sequence(o)) return false;
  auto held = std::make_unique<HeldTexts>();
  const auto hint = static_cast<std::size_t>(length_hint(o));
  held->refs.reserve(hint);
  held->views.reserve(hint);
  KeepAlive keep;
  std::size_t bytes = 0;
  // Takes an owned reference to the item.
  auto add = [&](PyObject* item) {
    std::string_view v;
    if (!Converter<std::string_view>::convert(item, v, keep)) {
      Py_DECREF(item);
      record_failed_index(held->views.size());
      return false;
    }
    held->refs.push_back(item);
    held->views.push_back(v);
    bytes += v.size();
    return true;
  };
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // One pass over the items array. A compact ASCII str is read in place
    // and runs no code; any other item may run code that changes the list,
    // so the array and its size are read again after one.
    const bool is_list = PyList_CheckExact(o);
    auto items_of = [&] {
      return is_list ? reinterpret_cast<PyListObject*>(o)->ob_item
                     : reinterpret_cast<PyTupleObject*>(o)->ob_item;
    };
    Py_ssize_t n = Py_SIZE(o);
    PyObject** items = items_of();
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        // The strs lie anywhere in memory: both lines a str's header may
        // straddle are asked for ahead of their turn.
        const auto* next = reinterpret_cast<const char*>(items[i + kAhead]);
        __builtin_prefetch(next, 1);
        __builtin_prefetch(next + sizeof(PyASCIIObject) - 1, 1);
      }
      PyObject* item = items[i];
      if (Py_IS_TYPE(item, &PyUnicode_Type) && PyUnicode_IS_COMPACT_ASCII(item)) {
        const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
        held->refs.push_back(Py_NewRef(item));
        held->views.emplace_back(static_cast<const char*>(PyUnicode_DATA(item)), size);
        bytes += size;
        continue;
      }
      if (!add(Py_NewRef(item))) return false;
      n = Py_SIZE(o);
      items = items_of();
    }
  } else if (!for_each_item(o, add)) {
    return false;
  }
  held->bytes = bytes;
  out = std::shared_ptr<const SharedTexts>(held.release(), &let_go_of);
  return true;
}

PyObject* values_to_list(const platform::MapValues& values,
                         std::shared_ptr<const SharedTexts> batch) {
  // A batch that no pool thread holds any more is read by nobody else: the
  // references to exact strs go in the walk that builds the list, whose
  // stores overlap the waits for the strs. Dropping one of those runs no
  // code, so nothing sees the list half built; other items' references
  // wait for the batch's end. The fence pairs with the release of the last
  // pool thread's handle, which follows its last read of the strs.
  std::vector<PyObject*>* refs = nullptr;
  if (batch.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    refs = &const_cast<HeldTexts*>(static_cast<const HeldTexts*>(batch.get()))->refs;
    if (refs->size() != values.size()) refs = nullptr;
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  // Counts are mostly small: their int objects are the interpreter's
  // cached ones, asked for once per call.
  constexpr std::uint64_t kSmall = 256;
  PyObject* small[kSmall] = {};
  bool failed = false;
  std::size_t kept = 0;     // refs[0, kept) wait for the batch's end
  std::size_t dropped = 0;  // refs[kept, dropped) are dropped
  values.for_each_range([&](std::size_t begin, std::size_t end, const std::uint64_t* v) {
    if (failed) return;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t x = v[i - begin];
      PyObject* item;
      if (x < kSmall) {
        if (small[x] == nullptr) small[x] = PyLong_FromUnsignedLongLong(x);
        item = small[x] == nullptr ? nullptr : Py_NewRef(small[x]);
      } else {
        item = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(x));
      }
      if (item == nullptr) {
        failed = true;
        return;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    if (refs == nullptr) return;
    PyObject** r = refs->data();
    const std::size_t n = refs->size();
    const std::size_t ahead = static_cast<std::size_t>(kAhead);
    for (std::size_t i = begin; i < end; ++i) {
      if (i + ahead < n) __builtin_prefetch(r[i + ahead], 1);
      if (Py_IS_TYPE(r[i], &PyUnicode_Type)) {
        Py_DECREF(r[i]);
      } else {
        r[kept++] = r[i];
      }
    }
    dropped = end;
  });
  if (refs != nullptr) {
    const auto first = refs->begin();
    refs->erase(first + static_cast<std::ptrdiff_t>(kept),
                first + static_cast<std::ptrdiff_t>(dropped));
  }
  for (PyObject* o : small) Py_XDECREF(o);
  if (failed) {
    Py_DECREF(list);
    return nullptr;
  }
  return list;
}

void release_let_go_batches() {
  LetGo& l = let_go();
  if (!l.any.load(std::memory_order_acquire)) return;
  std::vector<const HeldTexts*> batches;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    batches.swap(l.batches);
    l.any.store(false, std::memory_order_relaxed);
  }
  // Outside the mutex: dropping a reference may run a finalizer that makes
  // another batch call.
  for (const HeldTexts* b : batches) delete b;
}

}  // namespace pelrin::py
