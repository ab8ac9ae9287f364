// Known-module lookups and identifier extraction.
#include "core/ast_indexer/source_index.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Edge finders. Each appends the positions of a block's set bits with the
// first eight written whether or not there are as many, so that the usual
// block takes no branch on its count; the top bit keeps the operand of the
// bit search non-zero for an empty mask (whose position is then not used).

[[maybe_unused]] bool is_identifier_head(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Without the instruction std::popcount is a library call.
std::size_t count_bits(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
}

// Writes base + the position of each of the `count` set bits of mask to
// out, lowest first; returns the end. The first eight are written without a
// branch (unused ones are overwritten by the next call).
[[gnu::always_inline]] inline std::size_t* write_bit_positions(std::uint64_t mask,
                                                               std::size_t count, std::size_t base,
                                                               std::size_t* out) {
  for (int k = 0; k < 8; ++k) {
    out[k] = base + static_cast<unsigned>(__builtin_ctzll(mask | (std::uint64_t{1} << 63)));
    mask &= mask - 1;
  }
  if (count > 8) {
    std::size_t* p = out + 8;
    for (; mask != 0; mask &= mask - 1) *p++ = base + static_cast<unsigned>(__builtin_ctzll(mask));
  }
  return out + count;
}

std::size_t* append_bit_positions(std::uint64_t mask, std::size_t base, std::size_t* out) {
  return write_bit_positions(mask, count_bits(mask), base, out);
}

#if defined(__SSE2__)
detail::BlockClasses classify_block(const char* p) {
  std::uint64_t head = 0;
  std::uint64_t digit = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Folding by 0x20 maps both cases of a letter, and nothing else, into
    // 'a'..'z'; the unsigned minimum tests a range in two steps.
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(b, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter);
    const __m128i is_under = _mm_cmpeq_epi8(b, _mm_set1_epi8('_'));
    const __m128i d = _mm_sub_epi8(b, _mm_set1_epi8('0'));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    head |= static_cast<std::uint64_t>(
                static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_or_si128(is_letter, is_under))))
            << (16 * k);
    digit |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(is_digit)))
             << (16 * k);
  }
  return {head, digit};
}
#else
detail::BlockClasses classify_block(const char* p) {
  std::uint64_t head = 0;
  std::uint64_t digit = 0;
  for (int k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    head |= static_cast<std::uint64_t>(is_identifier_head(c)) << k;
    digit |= static_cast<std::uint64_t>(c >= '0' && c <= '9') << k;
  }
  return {head, digit};
}
#endif

void find_edges_portable(const char* p, std::size_t base, std::size_t blocks,
                         detail::IdentifierBlocks& state, detail::EdgeSink& out) {
  for (std::size_t k = 0; k < blocks; ++k, p += 64, base += 64) {
    const auto e = state.next(classify_block(p));
    out.starts = append_bit_positions(e.starts, base, out.starts);
    out.ends = append_bit_positions(e.ends, base, out.ends);
  }
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define PELRIN_IDENTIFIER_WIDE 1
#define PELRIN_WIDE __attribute__((target("avx2,bmi,bmi2,popcnt")))

// The same classification 32 bytes at a time, with the bit instructions.
PELRIN_WIDE inline std::uint64_t wide_mask(__m256i m) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}

PELRIN_WIDE inline detail::BlockClasses classify_block_wide(const char* p) {
  std::uint64_t head = 0;
  std::uint64_t digit = 0;
  for (int k = 0; k < 2; ++k) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i letter =
        _mm256_sub_epi8(_mm256_or_si256(b, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    const __m256i is_letter =
        _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(25)), letter);
    const __m256i is_under = _mm256_cmpeq_epi8(b, _mm256_set1_epi8('_'));
    const __m256i d = _mm256_sub_epi8(b, _mm256_set1_epi8('0'));
    const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
    head |= wide_mask(_mm256_or_si256(is_letter, is_under)) << (32 * k);
    digit |= wide_mask(is_digit) << (32 * k);
  }
  return {head, digit};
}

PELRIN_WIDE inline std::size_t* append_bit_positions_wide(std::uint64_t mask, std::size_t base,
                                                          std::size_t* out) {
  return write_bit_positions(mask, static_cast<std::size_t>(__builtin_popcountll(mask)), base, out);
}

PELRIN_WIDE void find_edges_wide(const char* p, std::size_t base, std::size_t blocks,
                                 detail::IdentifierBlocks& state, detail::EdgeSink& out) {
  for (std::size_t k = 0; k < blocks; ++k, p += 64, base += 64) {
    const auto e = state.next(classify_block_wide(p));
    out.starts = append_bit_positions_wide(e.starts, base, out.starts);
    out.ends = append_bit_positions_wide(e.ends, base, out.ends);
  }
}
#endif

// The bytes of a name of `len` bytes among the first sixteen, as masks of
// the two words read (no branch on the length, which varies from name to
// name).
constexpr std::uint64_t low_mask(std::size_t len) {
  return len >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * len)) - 1;
}
constexpr std::uint64_t high_mask(std::size_t len) { return len <= 8 ? 0 : low_mask(len - 8); }
constexpr std::uint64_t kLowMask[17] = {
    low_mask(0),  low_mask(1),  low_mask(2),  low_mask(3),  low_mask(4),  low_mask(5),
    low_mask(6),  low_mask(7),  low_mask(8),  low_mask(9),  low_mask(10), low_mask(11),
    low_mask(12), low_mask(13), low_mask(14), low_mask(15), low_mask(16)};
constexpr std::uint64_t kHighMask[17] = {
    high_mask(0),  high_mask(1),  high_mask(2),  high_mask(3),  high_mask(4),  high_mask(5),
    high_mask(6),  high_mask(7),  high_mask(8),  high_mask(9),  high_mask(10), high_mask(11),
    high_mask(12), high_mask(13), high_mask(14), high_mask(15), high_mask(16)};

// Distinct identifiers of one source, numbered in order of first
// occurrence. Open addressing over the first sixteen bytes of each name,
// read as two words (zero past its end) with its length: names of up to
// sixteen bytes compare as those three numbers, longer ones also by bytes.
// The slot is taken from the top bits of a multiplicative hash, and the
// table is kept at most a quarter full: a probe past the first slot costs a
// mispredicted branch, which outweighs the larger table's cache misses.
class NameTable {
 public:
  explicit NameTable(std::string_view source) : source_(source) { resize(10); }

  // Calls emit(k, number) with the number of the name at [starts[k],
  // ends[k]) for each k < count, adding new names. The table's fields are
  // held in locals so that emit's stores do not force them to be reloaded.
  template <class Emit>
  void intern(const std::size_t* starts, const std::size_t* ends, std::size_t count, Emit&& emit) {
    const char* const data = source_.data();
    const std::size_t size = source_.size();
    const Slot* slots = slots_.data();
    std::size_t mask = mask_;
    unsigned shift = shift_;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t start = starts[k];
      const std::size_t len = ends[k] - start;
      Slot key;
      if (start + 16 <= size) {
        std::memcpy(&key.lo, data + start, 8);
        std::memcpy(&key.hi, data + start + 8, 8);
      } else {
        char buf[16] = {};
        std::memcpy(buf, data + start, std::min<std::size_t>(len, 16));
        std::memcpy(&key.lo, buf, 8);
        std::memcpy(&key.hi, buf + 8, 8);
      }
      const std::size_t kept = std::min<std::size_t>(len, 16);
      key.lo &= kLowMask[kept];
      key.hi &= kHighMask[kept];
      key.len = static_cast<std::uint32_t>(std::min<std::size_t>(len, 0xFFFFFFFFu));
      std::uint32_t number;
      for (std::size_t slot = hash(key) >> shift;; slot = (slot + 1) & mask) {
        const Slot& e = slots[slot];
        if (e.lo == key.lo && e.hi == key.hi && e.len == key.len) {
          if (len <= 16 || names[e.number] == std::string_view(data + start, len)) {
            number = e.number;
            break;
          }
        } else if (e.len == 0) {
          number = add(slot, key, start, len);
          slots = slots_.data();
          mask = mask_;
          shift = shift_;
          break;
        }
      }
      emit(k, number);
    }
  }

  std::vector<std::string_view> names;

 private:
  struct Slot {
    std::uint64_t lo;
    std::uint64_t hi;
    std::uint32_t len;     // 0 for an empty slot (names are never empty)
    std::uint32_t number;  // index into names
  };

  static std::uint64_t hash(const Slot& key) {
    return ((key.hi * 0xC2B2AE3D27D4EB4Fu + key.len) ^ key.lo) * 0x9E3779B97F4A7C15u;
  }

  // Kept out of line: new names are rare next to repeated ones.
  [[gnu::noinline]] std::uint32_t add(std::size_t slot, Slot key, std::size_t start,
                                      std::size_t len) {
    key.number = static_cast<std::uint32_t>(names.size());
    slots_[slot] = key;
    names.push_back(source_.substr(start, len));
    if (names.size() * 4 > slots_.size()) resize(bits_ + 1);
    return key.number;
  }

  void resize(unsigned bits) {
    std::vector<Slot> old = std::move(slots_);
    bits_ = bits;
    shift_ = 64 - bits;
    mask_ = (std::size_t{1} << bits) - 1;
    slots_.assign(std::size_t{1} << bits, Slot{0, 0, 0, 0});
    for (const Slot& e : old) {
      if (e.len == 0) continue;
      std::size_t slot = hash(e) >> shift_;
      while (slots_[slot].len != 0) slot = (slot + 1) & mask_;
      slots_[slot] = e;
    }
  }

  std::string_view source_;
  std::vector<Slot> slots_;
  unsigned bits_ = 0;
  unsigned shift_ = 0;
  std::size_t mask_ = 0;
};

}  // namespace

const std::vector<detail::FindEdges>& detail::edge_finders() {
  static const std::vector<FindEdges> finders = [] {
    std::vector<FindEdges> out{find_edges_portable};
#if defined(PELRIN_IDENTIFIER_WIDE)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt")) {
      out.push_back(find_edges_wide);
    }
#endif
    return out;
  }();
  return finders;
}

std::vector<std::string_view> extract_identifiers(std::string_view source) {
  NameTable table(source);
  for_each_identifier_batch(
      source, [&](const std::size_t* starts, const std::size_t* ends, std::size_t count) {
        table.intern(starts, ends, count, [](std::size_t, std::uint32_t) {});
      });
  return std::move(table.names);
}

IdentifierPositions extract_identifiers_with_positions(std::string_view source) {
  IdentifierPositions out;
  out.occurrences.reserve(source.size() / 8);  // about one identifier per 8 bytes of code
  NameTable table(source);
  for_each_identifier_batch(
      source, [&](const std::size_t* starts, const std::size_t* ends, std::size_t count) {
        const std::size_t at = out.occurrences.size();
        out.occurrences.resize(at + count);
        IdentifierPositions::Occurrence* o = out.occurrences.data() + at;
        table.intern(starts, ends, count,
                     [&](std::size_t k, std::uint32_t name) { o[k] = {name, starts[k], ends[k]}; });
      });
  out.names = std::move(table.names);
  return out;
}

}  // namespace pelrin::ast_indexer
