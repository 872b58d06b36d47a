// Process entry of the Windows worker: claim the reply stream, start the reader thread,
// run the request loop, then stop in the fixed order.
#include <windows.h>

#include <memory>
#include <string>

#include "main/channel.hpp"
#include "main/framing.hpp"
#include "main/worker.hpp"
#include "protocol_io/protocol_output.hpp"
#include "protocol_io/system_error.hpp"

namespace orvane {
namespace {

using RequestChannel = Channel<ReaderMessage>;

void write_stop_line(const std::string& text) {
  std::string line = "Orvane VST2 worker: " + text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

// The reader thread owns standard input; it runs at most one frame ahead of the loop.
DWORD WINAPI read_requests(void* context) noexcept {
  std::unique_ptr<std::shared_ptr<RequestChannel>> owned(
      static_cast<std::shared_ptr<RequestChannel>*>(context));
  RequestChannel& channel = **owned;
  {
    StandardInput input;
    BufferedReader reader(input);
    for (;;) {
      ReaderMessage message = receive(reader);
      bool last = !std::holds_alternative<Request>(message);
      if (!channel.send(std::move(message)) || last) break;
    }
  }
  channel.drop_sender();
  return 0;
}

void name_thread(HANDLE thread) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(thread, L"vst2-pipe-reader");
}

std::expected<void, std::string> start_reader(const std::shared_ptr<RequestChannel>& channel) {
  auto* context = new std::shared_ptr<RequestChannel>(channel);
  HANDLE thread = CreateThread(nullptr, 0, read_requests, context, 0, nullptr);
  if (thread == nullptr) {
    std::string error = last_system_error_text();
    delete context;
    return std::unexpected(std::move(error));
  }
  name_thread(thread);
  CloseHandle(thread);  // never joined: the process ends around it
  return {};
}

int run_worker() {
  auto output = protocol_output();
  if (!output) {
    write_stop_line(output.error());
    return 1;
  }
  BufferedWriter writer(**output);
  auto channel = std::make_shared<RequestChannel>();
  Worker worker(writer);

  std::expected<void, std::string> outcome = start_reader(channel);
  if (outcome) outcome = worker.run(*channel);

  channel->drop_receiver();
  (void)writer.flush();
  (*output)->close();
  worker.drop_session();
  if (!outcome) {
    write_stop_line(outcome.error());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orvane

int main() { return orvane::run_worker(); }
