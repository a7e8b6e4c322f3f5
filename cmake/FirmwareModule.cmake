# Rules for the two builds of every firmware module.
#
#   add_firmware_module(SOURCES ...)
#
# in a module's folder: its name, type and entry point come from the folder's
# description <Module>.desc. It creates
#   <Module>       host static library (module code + the host library instance), for
#                  unit tests that link one module with the simulated board;
#   <Module>Host   host image: a shared object with its own copy of the library, loaded
#                  by the simulated board's image loader (images/host/<Module>.so);
#   <Module>Efi    the real UEFI image images/efi/<Module>.efi (PE32+ for DXE/SMM, PE32
#                  for PEI), with a ctest that checks it (label "image").
#
#   add_fw_test(NAME <Test> SOURCES ... [LIBS ...] [LABELS ...] [ARGS ...])
# builds a GoogleTest program and registers it with ctest.

set(FW_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

# Flags of all firmware code, both builds.
set(FW_MODULE_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -Wglobal-constructors
    -fno-stack-protector ${FW_WARNINGS})

# The objects carry DWARF (debug sections never reach a shipping image): without
# linkage names, as gdb cannot demangle the target's C++ names and would show those in
# place of the functions' own; file names relative to the build folder, so objects the
# compiler cache shares between checkouts name no other checkout's sources.
# Without FW_DEBUG_INFO none of it, and no debug images: the shipping link drops the
# DWARF anyway.
if(FW_DEBUG_INFO)
  set(FW_EFI_DEBUG_FLAGS -g -gdwarf -fdebug-compilation-dir=. -mllvm -dwarf-linkage-names=Abstract)
else()
  set(FW_EFI_DEBUG_FLAGS)
endif()
set(FW_EFI_COMMON_FLAGS -std=c++17 ${FW_EFI_DEBUG_FLAGS} -ffreestanding -nostdlibinc -fshort-wchar
    -fno-builtin -mno-stack-arg-probe -ffunction-sections -fdata-sections -O2 ${FW_MODULE_FLAGS})
set(FW_EFI_X64_FLAGS --target=x86_64-unknown-windows -mno-red-zone ${FW_EFI_COMMON_FLAGS})
set(FW_EFI_IA32_FLAGS --target=i686-unknown-windows -mgeneral-regs-only ${FW_EFI_COMMON_FLAGS})
# An SMI can interrupt any instruction, and nothing saves the interrupted code's SSE
# registers (the processor enters SMM with CR4 cleared, SSE off): SMM drivers and the
# library code they link use the general registers only.
set(FW_EFI_SMM_FLAGS -mgeneral-regs-only ${FW_EFI_X64_FLAGS})

set(FW_HOST_IMAGE_DIR "${CMAKE_BINARY_DIR}/images/host")
set(FW_EFI_IMAGE_DIR "${CMAKE_BINARY_DIR}/images/efi")
# Beside each shipping image, the same objects linked again with their DWARF kept: gdb,
# llvm-symbolizer and the emulator's coverage map read these.
set(FW_EFI_DEBUG_DIR "${CMAKE_BINARY_DIR}/images/efi-debug")
file(MAKE_DIRECTORY "${FW_HOST_IMAGE_DIR}" "${FW_EFI_IMAGE_DIR}" "${FW_EFI_DEBUG_DIR}")

set(FW_EFI_LIB_DIR "${CMAKE_BINARY_DIR}/images/lib")
if(FW_BUILD_EFI)
  find_program(FW_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
  # The image checks (tests) and the size table read the images with LLVM's tools; the
  # images themselves need only the linker, whose /lib mode makes the archives, so the
  # boot installs no LLVM tools.
  if(FW_BUILD_TESTS)
    set(llvm_tools REQUIRED)
  endif()
  find_program(FW_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14 ${llvm_tools})
  find_program(FW_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 ${llvm_tools})
  find_program(FW_LLVM_NM NAMES llvm-nm llvm-nm-14 ${llvm_tools})
  file(MAKE_DIRECTORY "${FW_EFI_LIB_DIR}")
endif()

# One target instance of the support library: an OBJECT library <Name> compiled with
# FW_EFI_<FLAVOR>_FLAGS, and its archive images/lib/<Name>.lib. Images link the
# archive, so the linker takes only the members an image refers to: code outside a
# COMDAT section (top-level assembly, forced symbols) never rides along unasked.
function(fw_efi_library name flavor)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${FW_EFI_${flavor}_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set(archive "${FW_EFI_LIB_DIR}/${name}.lib")
  add_custom_command(
    OUTPUT "${archive}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${archive}"
    COMMAND ${FW_LLD_LINK} /lib /nologo /out:${archive} $<TARGET_OBJECTS:${name}>
    DEPENDS ${name} $<TARGET_OBJECTS:${name}>
    COMMAND_EXPAND_LISTS
    COMMENT "Archiving UEFI library ${name}.lib")
  add_custom_target(${name}Archive DEPENDS "${archive}")
endfunction()

# Host-side flags: sanitizers when asked for.
function(fw_host_flags target)
  target_compile_options(${target} PRIVATE ${FW_WARNINGS})
  if(FW_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
                           -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# fw_host_precompile(target header...): the target's sources are built against these
# headers precompiled, with FW_PRECOMPILED_HEADERS. The headers are standard or system
# ones, so a source that forgets one still fails in the default build.
function(fw_host_precompile target)
  if(FW_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

function(add_firmware_module)
  cmake_parse_arguments(M "" "" "SOURCES" ${ARGN})
  fw_module_description("${CMAKE_CURRENT_SOURCE_DIR}" M)
  if(M_PHASE STREQUAL "PEI")
    set(efi_flavor IA32)
  elseif(M_PHASE STREQUAL "SMM")
    set(efi_flavor SMM)
  else()
    set(efi_flavor X64)
  endif()

  # Host static library for unit tests.
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_compile_options(${M_NAME} PRIVATE ${FW_MODULE_FLAGS})
  target_compile_definitions(${M_NAME} PUBLIC FW_HOST_BUILD)
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  set_target_properties(${M_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${M_NAME} PUBLIC FwLibHost)
  fw_host_flags(${M_NAME})

  # Host image: its own copy of the library, only the entry point and the board
  # attachment exported, so two loaded copies never share a global.
  set(version_script "${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}.map")
  file(WRITE "${version_script}"
       "{ global: ${M_ENTRY}; HostPrimitivesAttach; local: *; };\n")
  add_library(${M_NAME}Host MODULE ${M_SOURCES})
  target_compile_options(${M_NAME}Host PRIVATE ${FW_MODULE_FLAGS})
  target_compile_definitions(${M_NAME}Host PRIVATE FW_HOST_BUILD)
  target_include_directories(${M_NAME}Host PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${M_NAME}Host PRIVATE FwLibHostImage)
  target_link_options(${M_NAME}Host PRIVATE "-Wl,--version-script=${version_script}"
                      -Wl,-Bsymbolic $<$<NOT:$<BOOL:${FW_SANITIZE}>>:-Wl,--no-undefined>)
  set_target_properties(${M_NAME}Host PROPERTIES PREFIX "" OUTPUT_NAME ${M_NAME}
                        LIBRARY_OUTPUT_DIRECTORY "${FW_HOST_IMAGE_DIR}")
  fw_host_flags(${M_NAME}Host)
  add_dependencies(FwHostImages ${M_NAME}Host)

  if(FW_BUILD_EFI)
    fw_efi_image(${M_NAME} ${efi_flavor} ${M_ENTRY} ${M_PHASE} "${M_SOURCES}")
  endif()
endfunction()

# flavor: IA32 (PEI), X64 (DXE) or SMM (X64, general registers only); the image links
# the library instance of the same flavor.
function(fw_efi_image name flavor entry phase sources)
  if(flavor STREQUAL "IA32")
    set(arch IA32)
    set(library FwLibEfiIA32)
  elseif(flavor STREQUAL "SMM")
    set(arch X64)
    set(library FwLibEfiSmm)
  else()
    set(arch X64)
    set(library FwLibEfiX64)
  endif()
  set(archive "${FW_EFI_LIB_DIR}/${library}.lib")
  add_library(${name}EfiObjects OBJECT ${sources})
  target_compile_options(${name}EfiObjects PRIVATE ${FW_EFI_${flavor}_FLAGS})
  target_include_directories(${name}EfiObjects PRIVATE ${CMAKE_SOURCE_DIR})
  set(image "${FW_EFI_IMAGE_DIR}/${name}.efi")
  set(map "${FW_EFI_IMAGE_DIR}/${name}.map")
  if(arch STREQUAL "IA32")
    set(machine x86)
    # Runs in place from flash: sections are laid out as in the file.
    set(layout /align:32 /filealign:32 /base:0)
    set(entry_symbol "_${entry}")
  else()
    set(machine x64)
    set(layout /base:0) # lld-link defaults: 4 KiB sections, 512-byte file alignment
    set(entry_symbol "${entry}")
  endif()
  set(link ${FW_LLD_LINK} /nologo /machine:${machine} /subsystem:efi_boot_service_driver
           /entry:${entry} /nodefaultlib /dynamicbase /opt:ref /timestamp:0 ${layout})
  set(inputs $<TARGET_OBJECTS:${name}EfiObjects> "${archive}")
  set(input_deps ${name}EfiObjects $<TARGET_OBJECTS:${name}EfiObjects> "${archive}" ${library}Archive)
  # /timestamp:0: no link time in the header, so two builds of one commit give the
  # same image bytes (and the same signature hash); the image check holds it to 0.
  # The shipping link drops the objects' DWARF; the debug link keeps it. Only the
  # headers (more sections) and the debug directory at the end of .rdata differ, so
  # the debug image's sections may sit a fixed distance from the shipping image's.
  add_custom_command(
    OUTPUT "${image}"
    COMMAND ${link} /map:${map} /out:${image} ${inputs}
    DEPENDS ${input_deps}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking UEFI image ${name}.efi")
  set(debug_image)
  if(FW_DEBUG_INFO)
    set(debug_image "${FW_EFI_DEBUG_DIR}/${name}.efi")
    add_custom_command(
      OUTPUT "${debug_image}"
      COMMAND ${link} /debug:dwarf /out:${debug_image} ${inputs}
      DEPENDS ${input_deps}
      COMMAND_EXPAND_LISTS
      COMMENT "Linking UEFI image ${name}.efi with its DWARF")
  endif()
  add_custom_target(${name}Efi ALL DEPENDS "${image}" ${debug_image})
  add_dependencies(FwEfiImages ${name}Efi)
  add_test(NAME image.${name}
           COMMAND bash "${CMAKE_SOURCE_DIR}/cmake/CheckEfiImage.sh" "${FW_LLVM_READOBJ}"
                   "${image}" "${map}" "${entry_symbol}" ${arch} ${phase} "${FW_LLVM_OBJDUMP}"
                   "${FW_LLVM_NM}" "$<TARGET_OBJECTS:${name}EfiObjects>")
  set_tests_properties(image.${name} PROPERTIES LABELS image)
endfunction()

function(add_fw_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} FwTestSupport GTest::gtest GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
      FW_HOST_IMAGE_DIR="${FW_HOST_IMAGE_DIR}" FW_GIF_CORPUS_DIR="${FW_GIF_CORPUS_DIR}"
      FW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  fw_host_flags(${T_NAME})
  add_dependencies(${T_NAME} FwHostImages)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # A scratch folder per test and build tree, so tests that write files never meet
  # another test's, another build tree's or another checkout's files in /tmp.
  set(scratch "${CMAKE_CURRENT_BINARY_DIR}/tmp/${T_NAME}")
  file(MAKE_DIRECTORY "${scratch}")
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}"
                       ENVIRONMENT "TEST_TMPDIR=${scratch};TMPDIR=${scratch}")
endfunction()
