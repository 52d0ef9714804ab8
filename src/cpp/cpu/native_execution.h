// The native execution of the seam (execution.h), host target only: every stage and query
// as multi-threaded CPU loops over the engine's arrays. Construction stages run on the
// calling thread and return when done (after draining what the stage must follow on the
// backend stream); a query's loop runs as a host task on the query's stream, in its order.
#pragma once

#include "execution.h"

#include <memory>

namespace vortan::cpu {

// The native execution for geometry kind T; execution.cu holds one per kind.
template <typename T>
std::unique_ptr<Execution<T>> make_native_execution();

extern template std::unique_ptr<Execution<Triangle>> make_native_execution<Triangle>();
extern template std::unique_ptr<Execution<PointNormal>> make_native_execution<PointNormal>();

// An engine's cache of the native queries' copy of its tree (cpu/query_tree.h).
std::shared_ptr<QueryTreeCache> make_query_tree_cache();

}  // namespace vortan::cpu
