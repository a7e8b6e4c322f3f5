# Fuzz targets that drive shipping images on a board booted once (Tests/SmmFuzz,
# Tests/HwMonitorFuzz). Each source is built three ways:
# - with the plain replay driver, in every build (the sanitizer build too): the kept
#   corpus (Corpus/: a campaign's minimized corpus and the inputs of past findings)
#   replayed on the shipping images and on the host images (label unit);
# - with libFuzzer on the shipping images, the emulated instructions' coverage fed to
#   the fuzzer, for campaigns and a short smoke run (label fuzz-smoke);
# - with libFuzzer on the host images (NAMEHost), to compare executions per second.
# The host-image builds have FW_SNAPSHOT_FUZZ_HOST defined.
function(fw_snapshot_fuzz_target NAME)
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  set(defs FW_HOST_IMAGE_DIR="${FW_HOST_IMAGE_DIR}")
  add_executable(${NAME}Replay ${NAME}.cpp ${CMAKE_SOURCE_DIR}/Tests/Fuzz/FuzzReplay.cpp)
  add_executable(${NAME}HostReplay ${NAME}.cpp ${CMAKE_SOURCE_DIR}/Tests/Fuzz/FuzzReplay.cpp)
  target_compile_definitions(${NAME}HostReplay PRIVATE FW_SNAPSHOT_FUZZ_HOST)
  foreach(target ${NAME}Replay ${NAME}HostReplay)
    target_link_libraries(${target} PRIVATE FwEmu FwSim)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(${target} PRIVATE ${defs})
    fw_host_flags(${target})
    add_dependencies(${target} FwHostImages)
  endforeach()
  if(TARGET FwEfiImages)
    add_dependencies(${NAME}Replay FwEfiImages)
  endif()
  add_test(NAME ${NAME}Regression COMMAND ${NAME}Replay "${dir}/Corpus")
  add_test(NAME ${NAME}HostRegression COMMAND ${NAME}HostReplay "${dir}/Corpus")
  set_tests_properties(${NAME}Regression ${NAME}HostRegression PROPERTIES LABELS unit)

  if(NOT FW_BUILD_FUZZERS OR FW_SANITIZE)
    return()
  endif()
  add_executable(${NAME} ${NAME}.cpp)
  target_compile_definitions(${NAME} PRIVATE FW_FUZZ_COVERAGE)
  add_executable(${NAME}Host ${NAME}.cpp)
  target_compile_definitions(${NAME}Host PRIVATE FW_SNAPSHOT_FUZZ_HOST)
  add_dependencies(${NAME}Host FwHostImages)
  foreach(target ${NAME} ${NAME}Host)
    target_link_libraries(${target} PRIVATE FwEmu FwSim)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(${target} PRIVATE ${defs})
    target_compile_options(${target} PRIVATE ${FW_WARNINGS} -g -O2)
    fw_fuzz_flags(${target} -fsanitize=fuzzer)
  endforeach()
  if(TARGET FwEfiImages)
    add_dependencies(${NAME} FwEfiImages)
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/smoke-corpus")
  file(MAKE_DIRECTORY "${work}")
  add_test(NAME ${NAME}Smoke
           COMMAND ${NAME} -max_total_time=20 -timeout=10 -max_len=256
                   "-artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/" "${work}" "${dir}/Corpus")
  set_tests_properties(${NAME}Smoke PROPERTIES LABELS fuzz-smoke)
endfunction()
