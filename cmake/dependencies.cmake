# Third-party libraries, all from the system (Debian packages). Every lookup
# runs before any failure, so a machine missing several packages hears about
# all of them in one message with one apt-get line.
set(pelrin_missing "")
macro(pelrin_require found package)
  if(NOT ${found})
    list(APPEND pelrin_missing "${package}")
  endif()
endmacro()

if(PELRIN_PYTHON)
  find_package(Python 3.13 QUIET COMPONENTS Interpreter Development.Module)
  if(Python_Interpreter_FOUND AND Python_VERSION_MAJOR AND Python_VERSION_MINOR)
    set(pelrin_python_dev "python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}-dev")
  else()
    set(pelrin_python_dev "python3.13-dev")
  endif()
  pelrin_require(Python_FOUND "${pelrin_python_dev}")
endif()
find_package(Threads REQUIRED)
find_package(TBB QUIET COMPONENTS tbb)
pelrin_require(TBB_FOUND libtbb-dev)
find_package(absl QUIET)
pelrin_require(absl_FOUND libabsl-dev)
# ICU only feeds the Unicode table generator (and the tests that check the
# tables); the module does not link it.
find_package(ICU QUIET COMPONENTS uc)
pelrin_require(ICU_FOUND libicu-dev)
find_package(ZLIB QUIET)
pelrin_require(ZLIB_FOUND zlib1g-dev)
find_package(PkgConfig QUIET)
pelrin_require(PKG_CONFIG_FOUND pkg-config)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(RE2 QUIET IMPORTED_TARGET re2)
  pkg_check_modules(XXHASH QUIET IMPORTED_TARGET libxxhash)
  pkg_check_modules(FYAML QUIET IMPORTED_TARGET libfyaml)
else()
  # Without pkg-config, the headers tell whether the packages are there.
  find_path(RE2_FOUND re2/re2.h)
  find_path(XXHASH_FOUND xxhash.h)
  find_path(FYAML_FOUND libfyaml.h)
endif()
pelrin_require(RE2_FOUND libre2-dev)
pelrin_require(XXHASH_FOUND libxxhash-dev)
pelrin_require(FYAML_FOUND libfyaml-dev)
if(PELRIN_TESTING)
  find_package(GTest QUIET)
  pelrin_require(GTest_FOUND libgtest-dev)
endif()

if(pelrin_missing)
  list(JOIN pelrin_missing " " pelrin_missing_text)
  message(FATAL_ERROR
    "Missing system packages: ${pelrin_missing_text}\n"
    "On Debian or Ubuntu, install them all with:\n"
    "  sudo apt-get install ${pelrin_missing_text}\n")
endif()

# Everything the core library may use; the platform facades are the only
# files that include these headers.
add_library(pelrin_third_party INTERFACE)
target_link_libraries(pelrin_third_party INTERFACE
  TBB::tbb absl::flat_hash_map absl::flat_hash_set absl::hash
  ZLIB::ZLIB PkgConfig::RE2 PkgConfig::XXHASH PkgConfig::FYAML
  Threads::Threads)
