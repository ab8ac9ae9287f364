// Graph algorithms: PageRank, betweenness centrality, components and cycles.
#pragma once

#include "py/frame/entry.h"

namespace pelrin::py {

extern const FunctionDef kPagerank;
extern const FunctionDef kWeightedPagerank;
extern const FunctionDef kBetweennessCentrality;
extern const FunctionDef kConnectedComponents;
extern const FunctionDef kDetectCycles;

}  // namespace pelrin::py
