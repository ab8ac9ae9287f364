// YAML loading functions of the module.
#pragma once

#include "py/frame/entry.h"

namespace pelrin::py {

extern const FunctionDef kParseYaml;
extern const FunctionDef kParseYamlWithEnv;
extern const FunctionDef kParseYamlFile;
extern const FunctionDef kParseYamlFileWithEnv;
extern const FunctionDef kValidateYaml;
extern const FunctionDef kExtractWorkflowNames;

}  // namespace pelrin::py
