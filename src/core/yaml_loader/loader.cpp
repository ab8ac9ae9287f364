// YAML loading on top of the YAML reader and the regex engine.
#include "core/yaml_loader/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/panic.h"
#include "core/base/utf8.h"
#include "core/platform/regex.h"

namespace pelrin::yaml_loader {
namespace {

using platform::YamlKind;
using platform::YamlNode;

// Group 1 is the variable name after "$env.".
constexpr std::string_view kEnvDotPattern = R"(\$env\.([A-Za-z_][A-Za-z0-9_]*))";
// Group 1 is the name and the optional group 2 is the default after ":-". A default cannot contain
// '}', so "${A:-x}y}" ends at the first '}'.
constexpr std::string_view kEnvBracePattern = R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\})";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> env_value(std::string_view name) {
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  const std::string_view value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

// The patterns here are constants, so a failure to compile is checked as a program error rather
// than returned.
const platform::Regex& fixed_regex(std::string_view pattern) {
  auto r = platform::shared_regex(pattern);
  PELRIN_CHECK(r.ok());
  return **r;
}

// err is 0 where no errno applies, as for non-regular files and bad UTF-8.
Error read_error(int err, std::string reason) {
  return Error::os(err, "Failed to read file: " + reason);
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Closes the descriptor on every return path. It cannot be copied, so the descriptor is closed at
// most once, and a failed open (negative) is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

bool is_string_key(YamlNode key, std::string_view name) {
  return key.kind() == YamlKind::kString && key.text() == name;
}

// Returns the value of the first string key equal to `name`. Non-string keys are passed over.
std::optional<YamlNode> find_string_key(YamlNode mapping, std::string_view name) {
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    if (is_string_key(mapping.key(i), name)) return mapping.value(i);
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept { return utf8::is_well_formed(text); }

Result<platform::YamlDocument> parse_yaml(std::string_view yaml_content) {
  auto doc = platform::parse_yaml_document(yaml_content);
  if (!doc.ok()) return Error::value("Invalid YAML: " + doc.error().message);
  return doc;
}

std::string interpolate_env(std::string_view text) {
  std::string first;
  {
    const platform::Regex& re = fixed_regex(kEnvDotPattern);
    platform::MatchIterator it(re, text, 2);
    std::size_t last = 0;
    first.reserve(text.size());
    while (it.next()) {
      const platform::Span m = it.match();
      first.append(text.substr(last, m.start - last));
      // For example, with HOME set to /home/u, "$env.HOME" becomes /home/u. When HOME is unset,
      // the matched text is copied unchanged.
      if (const auto v = env_value(it.group(1)->of(text))) {
        first.append(*v);
      } else {
        first.append(m.of(text));
      }
      last = m.end;
    }
    first.append(text.substr(last));
  }
  // A view of `first`, which stays alive until the function returns, so values inserted by the
  // first pass are scanned by the second.
  const std::string_view mid(first);
  std::string out;
  out.reserve(mid.size());
  const platform::Regex& re = fixed_regex(kEnvBracePattern);
  platform::MatchIterator it(re, mid, 3);
  std::size_t last = 0;
  while (it.next()) {
    const platform::Span m = it.match();
    out.append(mid.substr(last, m.start - last));
    // A variable set to "" is used as "" rather than falling back to the default. Unset with no
    // default, the reference is dropped.
    if (const auto v = env_value(it.group(1)->of(mid))) {
      out.append(*v);
    } else if (const auto def = it.group(2)) {
      out.append(def->of(mid));
    }
    last = m.end;
  }
  out.append(mid.substr(last));
  return out;
}

Result<std::string> read_yaml_file(const std::string& file_path) {
  // c_str() would cut the path at an embedded NUL and open a different file, so such paths are
  // refused.
  if (file_path.find('\0') != std::string::npos) {
    return read_error(EINVAL, "path contains a NUL byte");
  }
  // Non-blocking so that opening a FIFO cannot stall; only regular files are
  // then read.
  Fd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    // errno is saved before errno_text or the Error constructor can change it.
    const int err = errno;
    return read_error(err, errno_text(err));
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) {
    const int err = errno;
    return read_error(err, errno_text(err));
  }
  if (S_ISDIR(info.st_mode)) return read_error(EISDIR, errno_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return read_error(0, "not a regular file");

  std::string data;
  // The size only reserves space; reading continues until read returns 0, whatever the current
  // size.
  if (info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      const int err = errno;
      return read_error(err, errno_text(err));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  // UTF-8 is checked once over the whole content, because a read may split a multi-byte sequence.
  if (!is_valid_utf8(data)) return read_error(0, "stream did not contain valid UTF-8");
  return data;
}

bool validate_yaml(std::string_view yaml_content) {
  // The parse error is discarded, so any failure becomes false.
  return platform::parse_yaml_document(yaml_content).ok();
}

Result<std::vector<std::string>> extract_workflow_names(std::string_view yaml_content) {
  auto doc = parse_yaml(yaml_content);
  if (!doc.ok()) return std::move(doc).error();
  const YamlNode root = doc->root();
  std::vector<std::string> names;
  // A root that is not a mapping gives an empty list, not an error.
  if (root.kind() != YamlKind::kMapping) return names;
  // A "workflows" key whose value is not a mapping falls through to the "nodes" rule below.
  if (const auto workflows = find_string_key(root, "workflows");
      workflows && workflows->kind() == YamlKind::kMapping) {
    for (std::size_t i = 0; i < workflows->size(); ++i) {
      const YamlNode key = workflows->key(i);
      if (key.kind() == YamlKind::kString) names.emplace_back(key.text());
    }
    return names;
  }
  for (std::size_t i = 0; i < root.size(); ++i) {
    const YamlNode key = root.key(i);
    const YamlNode value = root.value(i);
    if (key.kind() == YamlKind::kString && value.kind() == YamlKind::kMapping &&
        find_string_key(value, "nodes")) {
      names.emplace_back(key.text());
    }
  }
  return names;
}

}  // namespace pelrin::yaml_loader
