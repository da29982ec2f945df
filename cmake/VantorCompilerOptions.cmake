# Warnings, floating-point contract and sanitizers shared by every target of the project.
add_library(vantor_compiler_options INTERFACE)
target_compile_options(vantor_compiler_options INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall -Wextra>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Wall -Wextra>
  # Products are rounded before they are summed everywhere in the engine: no fused multiply-add.
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-ffp-contract=off>
  $<$<CXX_COMPILER_ID:MSVC>:/W4 /fp:precise>)

find_package(Threads REQUIRED)

# A Windows host loads the DLL and the programs run with no MinGW runtime DLLs beside them.
if(MINGW)
  add_link_options(-static)
endif()

if(VANTOR_SANITIZE AND VANTOR_TSAN)
  message(FATAL_ERROR "VANTOR_SANITIZE and VANTOR_TSAN cannot be combined")
endif()
if(VANTOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VANTOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
