# `vortan_platform`: the interface target every library, test and benchmark of the
# system links. It carries the target's compile definitions, the Thrust device system
# and the warning and floating-point flags.
add_library(vortan_platform INTERFACE)

if(VORTAN_PLATFORM STREQUAL "host")
  find_path(VORTAN_CCCL_INCLUDE thrust/version.h
            HINTS /usr/local/cuda/include/cccl /usr/local/cuda/targets/x86_64-linux/include/cccl
            REQUIRED)
  target_include_directories(vortan_platform SYSTEM INTERFACE ${VORTAN_CCCL_INCLUDE})
  target_compile_definitions(vortan_platform INTERFACE
    VORTAN_HOST_PLATFORM=1
    THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP
    THRUST_HOST_SYSTEM=THRUST_HOST_SYSTEM_CPP)
  # Device code keeps IEEE semantics and contracts nothing on its own; fused
  # multiply-adds are written out where the system wants them.
  target_compile_options(vortan_platform INTERFACE
    -include ${CMAKE_CURRENT_LIST_DIR}/cccl_without_toolkit.h
    -ffp-contract=off -fno-fast-math -Wall -Wextra -Werror)
  target_link_libraries(vortan_platform INTERFACE hostcuda_runtime)
else()
  # CMake 3.25 does not yet know nvcc's C++20 flag.
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
  find_package(CUDAToolkit REQUIRED)
  target_link_libraries(vortan_platform INTERFACE CUDA::cudart)
  target_compile_options(vortan_platform INTERFACE
    $<$<COMPILE_LANGUAGE:CUDA>:--use_fast_math --expt-relaxed-constexpr -Werror=all-warnings -Xcompiler=-Wall>
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Werror>)
  if(VORTAN_PTXAS_VERBOSE)
    target_compile_options(vortan_platform INTERFACE $<$<COMPILE_LANGUAGE:CUDA>:-Xptxas=-v>)
  endif()
endif()

# Sources written in CUDA C++ (.cu) are compiled as C++ on the host target.
function(vortan_cuda_sources)
  if(VORTAN_PLATFORM STREQUAL "host")
    set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CXX)
  endif()
endfunction()
