// Compiled into each program that links OrvaneVst2::host from an installed package (its CMake
// configuration adds this file and defines ORVANE_VST2_HOST_WORKER): tells the library where
// that package's worker is, so that default_launch finds it without any setting.
extern "C" const char* const orvane_vst2_host_packaged_worker = ORVANE_VST2_HOST_WORKER;
