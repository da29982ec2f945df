# Every dependency comes from the system (Debian's -dev packages).
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(embree 3 REQUIRED)
# Debian's Embree builds with Intel TBB's thread pool; the ray tracer bounds that pool itself. A build
# against an Embree with its own tasking (the Windows cross-build) finds no TBB and needs no bound.
find_package(TBB CONFIG QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)

add_library(vantor_fft INTERFACE)
if(VANTOR_FFT_BACKEND STREQUAL "KISSFFT")
  pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
  target_link_libraries(vantor_fft INTERFACE PkgConfig::KISSFFT)
  target_compile_definitions(vantor_fft INTERFACE VANTOR_FFT_KISSFFT=1)
elseif(VANTOR_FFT_BACKEND STREQUAL "FFTW")
  pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
  target_link_libraries(vantor_fft INTERFACE PkgConfig::FFTW3F)
  target_compile_definitions(vantor_fft INTERFACE VANTOR_FFT_FFTW=1)
else()
  message(FATAL_ERROR "Unknown VANTOR_FFT_BACKEND '${VANTOR_FFT_BACKEND}' (KISSFFT or FFTW)")
endif()
