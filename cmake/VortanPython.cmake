# The Python extension modules: `vortan_module` (the engine) on both targets and, on the
# host target, the platform layer's companion module `hostcuda`. Built by `pip install .`
# through scikit-build-core, or by any configure with VORTAN_BUILD_PYTHON=ON.
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.Module)
if(NOT nanobind_ROOT)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
    OUTPUT_VARIABLE nanobind_ROOT OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
find_package(nanobind CONFIG REQUIRED)

option(VORTAN_PYTHON_STUBS "Generate the .pyi type stubs of the extension modules" ON)

# Both modules land in one folder, so that the stub generator can import them from the
# build tree as they will be imported from the wheel.
set(VORTAN_PYTHON_OUTPUT_DIR "${CMAKE_BINARY_DIR}/python")

function(vortan_python_module target module_name)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${module_name}
    LIBRARY_OUTPUT_DIRECTORY "${VORTAN_PYTHON_OUTPUT_DIR}"
    # The wheel ships the platform library next to the modules.
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION .)
  if(VORTAN_PYTHON_STUBS)
    nanobind_add_stub(${target}_stub
      MODULE ${module_name}
      OUTPUT "${VORTAN_PYTHON_OUTPUT_DIR}/${module_name}.pyi"
      PYTHON_PATH "${VORTAN_PYTHON_OUTPUT_DIR}"
      PATTERN_FILE ${ARGN}
      DEPENDS ${target})
    install(FILES "${VORTAN_PYTHON_OUTPUT_DIR}/${module_name}.pyi" DESTINATION .)
  endif()
endfunction()

# `.cpp` names the binding source on both targets. On the cuda target it goes through
# nvcc all the same: the shared headers it includes (vectors, boxes, primitives) are CUDA
# C++ with device intrinsics and Thrust's CUDA policy.
set(VORTAN_MODULE_SOURCE "${PROJECT_SOURCE_DIR}/src/cpp/vortan_module.cpp")
if(VORTAN_PLATFORM STREQUAL "cuda")
  set_source_files_properties(${VORTAN_MODULE_SOURCE} PROPERTIES LANGUAGE CUDA)
endif()
nanobind_add_module(vortan_module_python NB_STATIC ${VORTAN_MODULE_SOURCE})
target_link_libraries(vortan_module_python PRIVATE vortan_core)
vortan_python_module(vortan_module_python vortan_module
  "${PROJECT_SOURCE_DIR}/cmake/vortan_module.stub-patterns")

if(VORTAN_PLATFORM STREQUAL "host")
  nanobind_add_module(hostcuda_python NB_STATIC
    "${PROJECT_SOURCE_DIR}/platform/hostcuda/python/hostcuda_module.cpp")
  target_link_libraries(hostcuda_python PRIVATE hostcuda_runtime)
  target_compile_options(hostcuda_python PRIVATE -Wall -Wextra -Werror)
  vortan_python_module(hostcuda_python hostcuda)
  # Both modules share one device state through this one shared library.
  install(TARGETS hostcuda_runtime LIBRARY DESTINATION .)
endif()
