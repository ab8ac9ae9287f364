// Usage trace scanner: the SessionStats class and the scan functions.
#include "py/trace_scanner.h"

#include "py/frame/pickle.h"
#include "py/frame/value_record.h"

namespace pelrin::py {
namespace {

using trace_scanner::SessionStats;

// Six read-only attributes mirror SessionStats fields one for one, without docstrings.
const PropertyDef kSessionStatsProperties[] = {
    read_only<&SessionStats::session_id>("session_id"),
    read_only<&SessionStats::task_type>("task_type"),
    read_only<&SessionStats::tool_calls>("tool_calls"),
    read_only<&SessionStats::tool_failures>("tool_failures"),
    read_only<&SessionStats::tokens>("tokens"),
    read_only<&SessionStats::completion_score>("completion_score"),
};
// Session stats are pickled through free state functions with (1, true), like the other value
// records.
constexpr PickleDef kSessionStatsPickle =
    pickle_def<SessionStats, &trace_scanner::session_stats_state,
               &trace_scanner::session_stats_from_state>(1, true);
// There is no constructor signature or entry, so Python gets no __new__ from this spec. The shared
// kValueRecordSlots provide comparison, hashing and repr.
const ClassSpec kSessionStatsSpec{"SessionStats",
                                  "Per-session aggregated statistics from usage.jsonl scanning.",
                                  nullptr,
                                  nullptr,
                                  sizeof(Object<SessionStats>),
                                  &dealloc_object<SessionStats>,
                                  {},
                                  kSessionStatsProperties,
                                  kValueRecordSlots,
                                  &kSessionStatsPickle};

// file_path has no default, so scan_usage_file needs exactly one argument.
constexpr Param kFilePathParam[] = {{"file_path"}};
constexpr Signature kScanUsageFileSig{
    "scan_usage_file", nullptr, kFilePathParam,
    "Scan a single JSONL file (plain or gzip) and aggregate per-session stats.\n\n"
    "A path ending in \".gz\" is decompressed while it is read. Sessions with at least\n"
    "two tool calls are returned, highest completion score first; unreadable files and\n"
    "malformed lines are skipped."};
constexpr Param kFilePathsParam[] = {{"file_paths"}};
// file_paths is the only parameter, and scan_usage_files takes it as a sequence scanned in the
// given order.
constexpr Signature kScanUsageFilesSig{
    "scan_usage_files", nullptr, kFilePathsParam,
    "Scan multiple JSONL files and merge results.\n\n"
    "The files are read in order into one tally: the events of a session spread over\n"
    "several files add up in one entry, and a file given twice counts twice."};

}  // namespace

PyTypeObject* session_stats_type() { return class_type<SessionStats>(); }

// Both scan functions are wrapped with kFileCall rather than the kLargeInput option that the text
// functions use.
const FunctionDef kScanUsageFile =
    function<&trace_scanner::scan_usage_file, kScanUsageFileSig, kFileCall>();
const FunctionDef kScanUsageFiles =
    function<&trace_scanner::scan_usage_files, kScanUsageFilesSig, kFileCall>();

// A function-local static builds the ClassDef on the first call and reuses it afterwards.
ClassDef& ClassOf<SessionStats>::def() {
  static ClassDef d(kSessionStatsSpec);
  return d;
}

}  // namespace pelrin::py
