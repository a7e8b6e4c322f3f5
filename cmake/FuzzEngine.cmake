# The sanitizer and coverage flags of the libFuzzer targets.
#
# On their own the targets bring their flags (fuzz_flags below). A fuzzing engine's
# build (.clusterfuzzlite/build.sh) chooses them instead: its CFLAGS and CXXFLAGS carry
# the sanitizer and the coverage instrumentation for all host code, and the targets
# link with its $LIB_FUZZING_ENGINE, given here as FW_FUZZING_ENGINE.
set(FW_FUZZING_ENGINE "" CACHE STRING
    "Link flags of an external fuzzing engine ($LIB_FUZZING_ENGINE); empty: the targets' own flags")

# fw_fuzz_flags(TARGET FLAG...): FLAG... compile and link TARGET unless an engine's
# build chose the flags.
function(fw_fuzz_flags target)
  if(FW_FUZZING_ENGINE)
    separate_arguments(engine UNIX_COMMAND "${FW_FUZZING_ENGINE}")
    target_link_options(${target} PRIVATE ${engine})
  else()
    target_compile_options(${target} PRIVATE ${ARGN})
    target_link_options(${target} PRIVATE ${ARGN})
  endif()
endfunction()
