// Known-module lookups and identifier extraction.
#include "core/ast_indexer/source_index.h"

#include <algorithm>
#include <cstring>

namespace pelrin::ast_indexer {
namespace {

constexpr std::string_view kModules[] = {
    "abc",
    "asyncio",
    "builtins",
    "collections",
    "contextlib",
    "copy",
    "dataclasses",
    "datetime",
    "decimal",
    "enum",
    "functools",
    "gc",
    "hashlib",
    "heapq",
    "importlib",
    "inspect",
    "io",
    "itertools",
    "json",
    "logging",
    "math",
    "operator",
    "os",
    "pathlib",
    "pickle",
    "platform",
    "pprint",
    "queue",
    "random",
    "re",
    "secrets",
    "shutil",
    "signal",
    "socket",
    "sqlite3",
    "ssl",
    "string",
    "struct",
    "subprocess",
    "sys",
    "tempfile",
    "threading",
    "time",
    "traceback",
    "typing",
    "unittest",
    "urllib",
    "uuid",
    "warnings",
    "weakref",
    "xml",
    "zipfile",
    "zlib",
    "typing_extensions",
    "numpy",
    "pandas",
    "requests",
    "aiohttp",
    "httpx",
    "pydantic",
    "pytest",
    "mock",
    "argparse",
    "array",
    "ast",
    "atexit",
    "base64",
    "binascii",
    "bisect",
    "bz2",
    "calendar",
    "cmath",
    "codecs",
    "concurrent",
    "configparser",
    "contextvars",
    "csv",
    "ctypes",
    "curses",
    "dbm",
    "difflib",
    "dis",
    "doctest",
    "email",
    "encodings",
    "errno",
    "faulthandler",
    "fcntl",
    "filecmp",
    "fileinput",
    "fnmatch",
    "fractions",
    "ftplib",
    "getopt",
    "getpass",
    "gettext",
    "glob",
    "graphlib",
    "grp",
    "gzip",
    "hmac",
    "html",
    "http",
    "imaplib",
    "imghdr",
    "ipaddress",
    "keyword",
    "linecache",
    "locale",
    "lzma",
    "mailbox",
    "mimetypes",
    "mmap",
    "modulefinder",
    "multiprocessing",
    "netrc",
    "nis",
    "nntplib",
    "numbers",
    "optparse",
    "parser",
    "pdb",
    "pkgutil",
    "poplib",
    "posix",
    "posixpath",
    "profile",
    "pstats",
    "pty",
    "pwd",
    "py_compile",
    "pyclbr",
    "pydoc",
    "readline",
    "reprlib",
    "resource",
    "rlcompleter",
    "runpy",
    "sched",
    "select",
    "selectors",
    "shelve",
    "shlex",
    "site",
    "smtpd",
    "smtplib",
    "sndhdr",
    "socketserver",
    "spwd",
    "stat",
    "statistics",
    "stringprep",
    "sunau",
    "symtable",
    "sysconfig",
    "syslog",
    "tabnanny",
    "tarfile",
    "telnetlib",
    "termios",
    "test",
    "textwrap",
    "timeit",
    "tkinter",
    "token",
    "tokenize",
    "trace",
    "tracemalloc",
    "tty",
    "turtle",
    "types",
    "unicodedata",
    "uu",
    "venv",
    "wave",
    "webbrowser",
    "winreg",
    "winsound",
    "wsgiref",
    "xdrlib",
    "xmlrpc",
    "zipapp",
    "zipimport",
    "zoneinfo",
};

}  // namespace

const absl::flat_hash_set<std::string_view>& STDLIB_MODULES() {
  static const absl::flat_hash_set<std::string_view> set(std::begin(kModules), std::end(kModules));
  return set;
}

const platform::Regex& IDENTIFIER_REGEX() {
  static const platform::Regex re =
      platform::Regex::fixed("[A-Za-z_][A-Za-z0-9_]*", platform::PerlClasses::kAscii);
  return re;
}

bool is_stdlib_module(std::string_view module_name) {
  if (module_name.empty()) return false;
  const auto& set = STDLIB_MODULES();
  if (set.contains(module_name)) return true;
  const std::size_t dot = module_name.find('.');
  return dot != std::string_view::npos && set.contains(module_name.substr(0, dot));
}

std::vector<bool> batch_is_stdlib_modules(const std::vector<std::string_view>& module_names) {
  std::vector<bool> out;
  out.reserve(module_names.size());
  for (std::string_view n : module_names) out.push_back(is_stdlib_module(n));
  return out;
}

std::pair<std::vector<std::string_view>, std::vector<std::string_view>> filter_stdlib_imports(
    const std::vector<std::string_view>& imports) {
  std::pair<std::vector<std::string_view>, std::vector<std::string_view>> out;
  for (std::string_view n : imports) (is_stdlib_module(n) ? out.first : out.second).push_back(n);
  return out;
}

namespace {

// Distinct identifiers of one source, numbered in order of first
// occurrence. Open addressing over the first sixteen bytes of each name,
// read as two words (zero past its end) with its length: names of up to
// sixteen bytes compare as those three numbers, longer ones also by bytes.
class NameTable {
 public:
  explicit NameTable(std::string_view source) : source_(source) { grow(1024); }

  // The number of the name at [start, end), added when new.
  std::uint32_t intern(std::size_t start, std::size_t end) {
    const std::size_t len = end - start;
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    const char* p = source_.data() + start;
    if (start + 16 <= source_.size()) {
      std::memcpy(&lo, p, 8);
      std::memcpy(&hi, p + 8, 8);
    } else {
      char buf[16] = {};
      std::memcpy(buf, p, std::min<std::size_t>(len, 16));
      std::memcpy(&lo, buf, 8);
      std::memcpy(&hi, buf + 8, 8);
    }
    if (len < 8) {
      lo &= (std::uint64_t{1} << (8 * len)) - 1;
      hi = 0;
    } else if (len < 16) {
      hi &= (std::uint64_t{1} << (8 * (len - 8))) - 1;
    }
    std::uint64_t h = (lo ^ (static_cast<std::uint64_t>(len) << 56)) * 0x9E3779B97F4A7C15u;
    h ^= (hi + (h >> 29)) * 0xC2B2AE3D27D4EB4Fu;
    h ^= h >> 32;
    for (std::size_t slot = h & mask_;; slot = (slot + 1) & mask_) {
      Slot& e = slots_[slot];
      if (e.number == 0) {
        e = {lo, hi, static_cast<std::uint32_t>(std::min<std::size_t>(len, 0xFFFFFFFFu)),
             static_cast<std::uint32_t>(names.size() + 1)};
        names.push_back(source_.substr(start, len));
        if (names.size() * 2 > slots_.size()) grow(slots_.size() * 2);
        return static_cast<std::uint32_t>(names.size() - 1);
      }
      if (e.lo == lo && e.hi == hi && e.len == len &&
          (len <= 16 || names[e.number - 1] == source_.substr(start, len))) {
        return e.number - 1;
      }
    }
  }

  std::vector<std::string_view> names;

 private:
  struct Slot {
    std::uint64_t lo;
    std::uint64_t hi;
    std::uint32_t len;
    std::uint32_t number;  // name index + 1; 0 for an empty slot
  };

  void grow(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{0, 0, 0, 0});
    mask_ = capacity - 1;
    for (const Slot& e : old) {
      if (e.number == 0) continue;
      std::uint64_t h = (e.lo ^ (static_cast<std::uint64_t>(e.len) << 56)) * 0x9E3779B97F4A7C15u;
      h ^= (e.hi + (h >> 29)) * 0xC2B2AE3D27D4EB4Fu;
      h ^= h >> 32;
      std::size_t slot = h & mask_;
      while (slots_[slot].number != 0) slot = (slot + 1) & mask_;
      slots_[slot] = e;
    }
  }

  std::string_view source_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

std::vector<std::string_view> extract_identifiers(std::string_view source) {
  NameTable table(source);
  for_each_identifier(source,
                      [&](std::size_t start, std::size_t end) { table.intern(start, end); });
  return std::move(table.names);
}

IdentifierPositions extract_identifiers_with_positions(std::string_view source) {
  IdentifierPositions out;
  out.occurrences.reserve(source.size() / 8);  // about one identifier per 8 bytes of code
  NameTable table(source);
  for_each_identifier(source, [&](std::size_t start, std::size_t end) {
    out.occurrences.push_back({table.intern(start, end), start, end});
  });
  out.names = std::move(table.names);
  return out;
}

}  // namespace pelrin::ast_indexer
