# Fails when a source file includes a header of a layer above its own. The layers, top down:
# api → acoustics → engine → reverb → ambisonics → dsp (the reverbs use the spherical harmonics); data sits
# beside dsp, and neither reaches the other.
cmake_minimum_required(VERSION 3.25)

set(rank_api 6)
set(rank_acoustics 5)
set(rank_engine 4)
set(rank_reverb 3)
set(rank_ambisonics 2)
set(rank_data 1)
set(rank_dsp 1)
set(layers api acoustics engine reverb ambisonics data dsp)

set(violations "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp" "${SOURCE_DIR}/${layer}/*.c")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"[a-z]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "^#include \"([a-z]+)/" _ "${line}")
      set(target "${CMAKE_MATCH_1}")
      if(DEFINED rank_${target} AND NOT target STREQUAL layer AND rank_${target} GREATER_EQUAL rank_${layer})
        list(APPEND violations "${source}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n" text)
  message(FATAL_ERROR "includes that point up or sideways between layers:\n${text}")
endif()
