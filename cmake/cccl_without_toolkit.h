// Force-included into every host-target translation unit.
//
// Some machines expose the CUDA toolkit's headers on the compiler's default search path
// (/usr/local/include). libcu++ then detects a toolkit and pulls in the real runtime
// headers, whose declarations clash with the host platform layer's. The host target has
// no toolkit: state that before any CCCL header decides otherwise.
#pragma once
#define __CCCL_CUDA_TOOLKIT_H
#define _CCCL_HAS_CTK() 0
#define _CCCL_CTK_BELOW(...) 1
#define _CCCL_CTK_AT_LEAST(...) 0
