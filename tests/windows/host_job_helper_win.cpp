// Helper of the job object test (host_win_test.cpp), one program with two parts:
//   host_job_helper.exe sleep        sleeps until it is ended: a worker that never exits itself
//   host_job_helper.exe controller   starts "host_job_helper.exe sleep" through the host
//                                    library, prints "ready PID" with the sleeper's process id,
//                                    then sleeps until it is ended
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host/testing/raw_worker.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "controller") == 0) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    char self_utf8[3 * MAX_PATH];
    WideCharToMultiByte(CP_UTF8, 0, self, -1, self_utf8, sizeof self_utf8, nullptr, nullptr);
    // The launcher comes first on the command line: "helper.exe sleep".
    auto sleeper = orvane::host::test_support::RawWorker::start(
        orvane::host::Launch{.launcher = {self_utf8}, .worker = "sleep"});
    if (!sleeper) {
      std::printf("failed %s\n", sleeper.error().c_str());
      return 1;
    }
    std::printf("ready %lld\n", static_cast<long long>(sleeper->pid()));
    std::fflush(stdout);
    Sleep(INFINITE);  // with the sleeper's owner alive until this process is ended
  }
  Sleep(INFINITE);
  return 0;
}
