// Vector-Jacobian products with respect to the sources on a stream: the tree over the
// queries built on the device (compaction, Morton sort, radix topology, moments bottom
// up), then one thread per source walking it (ops/adjoints_op.h).
#pragma once

#include "ops/adjoints_op.h"

namespace vortan::kernels {

// Enqueues the product the request asks for on `stream`, writing request.output. The
// host waits where a count is read back (the charges kept, their box), as compute waits
// for its sort. A failed launch is reported and raised.
template <typename T>
void source_adjoints(SourceAdjointRequest<T> const& request, cudaStream_t stream);

extern template void source_adjoints<Triangle>(SourceAdjointRequest<Triangle> const&, cudaStream_t);
extern template void source_adjoints<PointNormal>(SourceAdjointRequest<PointNormal> const&,
                                                  cudaStream_t);

}  // namespace vortan::kernels
