// YAML loading: descriptors, docstrings and the value-tree conversion.
#include "py/yaml_loader.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/yaml_loader/loader.h"

namespace pelrin::py {
namespace {

using platform::YamlKind;
using platform::YamlNode;

// Builds new Python objects for a tree; nullptr with the exception set. The
// tree's depth is bounded by the reader, so the recursion is too. A key that
// Python cannot hash (a list or dict) fails the insertion with the
// interpreter's own TypeError. Short string keys are made once per call and
// shared by every dict that uses them, as the json module does.
class TreeConverter {
 public:
  TreeConverter() = default;
  // For a releasable document: collections are built from their last item
  // back, and the nodes of each finished item go back to the system, so the
  // tree and the Python objects made from it are not both held in full.
  // Nothing else changes: a dict's entries are still inserted in document
  // order, and the direct reader's documents (the only releasable ones) have
  // no keys that Python could refuse to hash.
  explicit TreeConverter(platform::YamlDocument* release) : release_(release) {}
  TreeConverter(const TreeConverter&) = delete;
  TreeConverter& operator=(const TreeConverter&) = delete;
  ~TreeConverter() {
    for (auto& entry : keys_) Py_DECREF(entry.second);
  }

  PyObject* yaml_value_to_py(YamlNode node) {
    switch (node.kind()) {
      case YamlKind::kNull:
        Py_RETURN_NONE;
      case YamlKind::kBool:
        return PyBool_FromLong(node.as_bool() ? 1 : 0);
      case YamlKind::kInt:
        return PyLong_FromLongLong(node.as_int());
      case YamlKind::kUint:
        return PyFloat_FromDouble(static_cast<double>(node.as_uint()));
      case YamlKind::kFloat:
        return PyFloat_FromDouble(node.as_float());
      case YamlKind::kString:
        return str_from_utf8(node.text());
      case YamlKind::kTagged:
        return yaml_value_to_py(node.inner());
      case YamlKind::kSequence:
        return sequence(node);
      case YamlKind::kMapping:
        return mapping(node);
    }
    PyErr_SetString(PyExc_SystemError, "unknown YAML value kind");
    return nullptr;
  }

 private:
  static constexpr std::size_t kMaxSharedKeyBytes = 64;
  static constexpr std::size_t kMaxSharedKeys = 4096;

  PyObject* sequence(YamlNode node) {
    const std::size_t n = node.size();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) return nullptr;
    if (release_ != nullptr) {
      for (std::size_t i = n; i-- > 0;) {
        const YamlNode item_node = node.item(i);
        PyObject* item = yaml_value_to_py(item_node);
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        release_->release_from(item_node);
      }
      return list;
    }
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* item = yaml_value_to_py(node.item(i));
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  }

  PyObject* mapping(YamlNode node) {
    if (release_ != nullptr) return mapping_from_end(node);
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (std::size_t i = 0; i < node.size(); ++i) {
      PyObject* k = key(node.key(i));
      if (k == nullptr) {
        Py_DECREF(dict);
        return nullptr;
      }
      PyObject* v = yaml_value_to_py(node.value(i));
      const int rc = v == nullptr ? -1 : PyDict_SetItem(dict, k, v);
      Py_DECREF(k);
      Py_XDECREF(v);
      if (rc != 0) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
    return dict;
  }

  PyObject* mapping_from_end(YamlNode node) {
    const std::size_t n = node.size();
    std::vector<std::pair<PyObject*, PyObject*>> entries(n, {nullptr, nullptr});
    auto drop = [&entries] {
      for (auto& [k, v] : entries) {
        Py_XDECREF(k);
        Py_XDECREF(v);
      }
    };
    for (std::size_t i = n; i-- > 0;) {
      const YamlNode key_node = node.key(i);
      entries[i].second = yaml_value_to_py(node.value(i));
      entries[i].first = entries[i].second == nullptr ? nullptr : key(key_node);
      if (entries[i].first == nullptr) {
        drop();
        return nullptr;
      }
      release_->release_from(key_node);
    }
    PyObject* dict = PyDict_New();
    for (std::size_t i = 0; dict != nullptr && i < n; ++i) {
      if (PyDict_SetItem(dict, entries[i].first, entries[i].second) != 0) Py_CLEAR(dict);
    }
    drop();
    return dict;
  }

  PyObject* key(YamlNode node) {
    if (node.kind() != YamlKind::kString || node.text().size() > kMaxSharedKeyBytes) {
      return yaml_value_to_py(node);
    }
    const std::string_view text = node.text();
    const absl::string_view view(text.data(), text.size());
    if (const auto it = keys_.find(view); it != keys_.end()) {
      Py_INCREF(it->second);
      return it->second;
    }
    PyObject* k = str_from_utf8(text);
    if (k != nullptr && keys_.size() < kMaxSharedKeys) {
      // The text lives in the document, which outlives this converter.
      keys_.emplace(view, k);
      Py_INCREF(k);
    }
    return k;
  }

  absl::flat_hash_map<absl::string_view, PyObject*> keys_;
  platform::YamlDocument* release_ = nullptr;
};

Owned to_py(Result<platform::YamlDocument>&& doc) {
  if (!doc.ok()) {
    raise_error(doc.error());
    return {nullptr};
  }
  TreeConverter converter(doc->releasable() ? &*doc : nullptr);
  return {converter.yaml_value_to_py(doc->root())};
}

// A read failure as the OSError subclass Python itself chooses for its errno
// (OSError(errno, ...) picks it), with the message as its whole text
// ("Failed to read file: ...") and errno set. The path goes into a note
// ("while reading 'PATH'", the path's repr): setting `filename` on the interpreter's own
// classes would rewrite their text as "[Errno N] ...: 'PATH'".
PyTypeObject* os_error_type(int err) {
  if (err == 0) return reinterpret_cast<PyTypeObject*>(PyExc_OSError);
  PyObject* probe = PyObject_CallFunction(PyExc_OSError, "is", err, "");
  if (probe == nullptr) return nullptr;
  // One of the interpreter's built-in exception types, which live as long
  // as it does.
  PyTypeObject* type = Py_TYPE(probe);
  Py_DECREF(probe);
  return type;
}

void raise_read_error(const Error& error, const std::string& path) {
  PyTypeObject* type_obj = os_error_type(error.os_errno);
  if (type_obj == nullptr) return;
  PyObject* type = reinterpret_cast<PyObject*>(type_obj);
  PyObject* text = str_from_utf8(error.message);
  if (text == nullptr) return;
  PyObject* exc = PyObject_CallOneArg(type, text);
  Py_DECREF(text);
  if (exc == nullptr) return;
  if (error.os_errno != 0) {
    PyObject* code = PyLong_FromLong(error.os_errno);
    if (code == nullptr || PyObject_SetAttrString(exc, "errno", code) != 0) {
      Py_XDECREF(code);
      Py_DECREF(exc);
      return;
    }
    Py_DECREF(code);
  }
  if (PyObject* name = str_from_utf8(path)) {
    if (PyObject* note = PyUnicode_FromFormat("while reading %R", name)) {
      PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
      Py_DECREF(note);
      Py_XDECREF(r);
    }
    Py_DECREF(name);
  }
  PyErr_Clear();  // without the note the error still says what failed
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
}

// Parsing runs without the interpreter lock for large texts; the variable
// lookups of interpolation keep it, since os.environ changes the environment
// under the lock.
Result<platform::YamlDocument> parse_large(std::string_view text) {
  return run_large(text.size(), [&] { return yaml_loader::parse_yaml(text); });
}

Owned parse_yaml_py(std::string_view yaml_content) { return to_py(parse_large(yaml_content)); }

Owned parse_yaml_with_env_py(std::string_view yaml_content) {
  const std::string text = yaml_loader::interpolate_env(yaml_content);
  return to_py(parse_large(text));
}

Owned parse_yaml_file_py(const std::string& file_path) {
  auto text = run_released([&] { return yaml_loader::read_yaml_file(file_path); });
  if (!text.ok()) {
    raise_read_error(text.error(), file_path);
    return {nullptr};
  }
  return to_py(parse_large(*text));
}

Owned parse_yaml_file_with_env_py(const std::string& file_path) {
  auto text = run_released([&] { return yaml_loader::read_yaml_file(file_path); });
  if (!text.ok()) {
    raise_read_error(text.error(), file_path);
    return {nullptr};
  }
  const std::string interpolated = yaml_loader::interpolate_env(*text);
  return to_py(parse_large(interpolated));
}

constexpr Param kContentParam[] = {{"yaml_content"}};
constexpr Param kPathParam[] = {{"file_path"}};

constexpr Signature kParseYamlSig{
    "parse_yaml", nullptr, kContentParam,
    "Parse YAML string to Python object (dict/list/scalar).\n\n"
    "YAML 1.2 core schema: true, True and TRUE are booleans while yes/no/on/off\n"
    "stay strings; mappings become dicts in document order; tags are ignored. Raises\n"
    "ValueError \"Invalid YAML: ...\" (with the position) for bad or multi-document input."};
constexpr Signature kParseYamlWithEnvSig{
    "parse_yaml_with_env", nullptr, kContentParam,
    "Parse YAML with environment variable interpolation.\n\n"
    "Before parsing, \"$env.NAME\" is replaced by the variable's value (kept as written\n"
    "when unset), then \"${NAME}\" and \"${NAME:-default}\" by the value, the default or \"\"."};
constexpr Signature kParseYamlFileSig{
    "parse_yaml_file", nullptr, kPathParam,
    "Parse YAML file directly (faster than reading + parsing).\n\n"
    "Raises OSError \"Failed to read file: ...\" when the file cannot be read as UTF-8."};
constexpr Signature kParseYamlFileWithEnvSig{
    "parse_yaml_file_with_env", nullptr, kPathParam,
    "Parse YAML file with environment variable interpolation."};
constexpr Signature kValidateYamlSig{
    "validate_yaml", nullptr, kContentParam,
    "Validate YAML syntax without full parsing (fast check).\n\n"
    "True when the text parses as one YAML document; never raises for bad YAML."};
constexpr Signature kExtractWorkflowNamesSig{
    "extract_workflow_names", nullptr, kContentParam,
    "Extract workflow names from YAML content (for quick scanning).\n\n"
    "The keys of a top-level \"workflows\" mapping, or else the top-level keys whose\n"
    "values are mappings with a \"nodes\" key, in document order."};

}  // namespace

const FunctionDef kParseYaml = function<&parse_yaml_py, kParseYamlSig>();
const FunctionDef kParseYamlWithEnv = function<&parse_yaml_with_env_py, kParseYamlWithEnvSig>();
const FunctionDef kParseYamlFile = function<&parse_yaml_file_py, kParseYamlFileSig>();
const FunctionDef kParseYamlFileWithEnv =
    function<&parse_yaml_file_with_env_py, kParseYamlFileWithEnvSig>();
const FunctionDef kValidateYaml =
    function<&yaml_loader::validate_yaml, kValidateYamlSig, kLargeInput>();
const FunctionDef kExtractWorkflowNames =
    function<&yaml_loader::extract_workflow_names, kExtractWorkflowNamesSig, kLargeInput>();

}  // namespace pelrin::py
